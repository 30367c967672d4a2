#pragma once

// The conformance profiles this node declares (the roles it performs on the federation wire),
// read afresh from the owner-signed row `node.conformance_profiles` on every call and failing
// closed: a declaration that cannot be read or parsed declares nothing. The route gate refuses a
// verb whose required profiles are not all declared.
//
// Threads: any; the conferred capability set is the one shared slot (reader-writer lock).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/conformance/delegation_check.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::base::json {
class Value;
}

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::node::conformance {

enum class ConformanceProfile : std::uint8_t { VRP, VRC, VRS };
std::string_view profile_token(ConformanceProfile profile) noexcept;
// The same profile as the peering route's report spells it: "MCP", "MCC", "MCS". The one
// configuration key is read in either spelling, so a declaration made for one route holds for
// every route.
std::string_view peering_token(ConformanceProfile profile) noexcept;

inline constexpr std::string_view kMrgWireVersion = "1.0.0-rc2";
inline constexpr std::string_view kProfilesKey = "node.conformance_profiles";

// The live value of a configuration key, none when no row holds it; throws when the
// configuration cannot be read.
using ConfigRead = std::function<std::optional<base::json::Value>(std::string_view key)>;

struct ConformanceDeclaration {
  std::vector<ConformanceProfile> profiles;  // a set, in profile order
  bool declared_by_config = false;
  std::optional<std::vector<std::string>> capabilities;  // none: unknown
};
// {profiles, build_profiles, mrg_wire_version, wire_vocabulary_sha256, declared_by_config,
// capabilities} in that order.
std::string declaration_json(const ConformanceDeclaration& declaration);

// The conferred capability set, written once by the composition at boot; none marks it unknown.
void store_conferred_capabilities(std::optional<std::vector<std::string>> capabilities);

ConformanceDeclaration declared_conformance(const ConfigRead& read);

// The declaration when the node may perform `verb`, else the 403 conformance refusal.
std::variant<ConformanceDeclaration, http::Response> require_conformance(const ConfigRead& read,
                                                                         DelegatedAction verb);

// The node's configuration plane as a ConfigRead (its read failures thrown).
ConfigRead plane_reader(const node::NodeRouterParts& parts);

}  // namespace fenra::server::node::conformance
