#pragma once

// Who signs a consent grant this process writes. A grant is self-attested: the consenting party
// signs it and nobody signs as anyone else. On an owned node that party is the owner (a human
// user key steward-binding the node), signed with the owner's user seed; on an unowned node the
// node itself signs a provisional grant that the owner re-signs after the claim.
//
// The process facts (user seed location, pinned node signer, wire identity) are registered once
// by node start-up and read under a lock by any thread. Every procedure blocks on the directory.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::records {
class LocalSigner;
}
namespace fenra::engine {
struct EngineServices;
}

namespace fenra::server::node::consent {

inline constexpr std::string_view kPeerTarget = "fenra_server::peer";

struct ConsentAuthor {
  std::string key_id;
  std::optional<std::string> for_key_id;
  // Present: the row is stamped and signed with it (owner or explicit path); absent: the node
  // authors the row itself.
  std::shared_ptr<const records::LocalSigner> signer;
};

// Node start-up's registrations; each replaces the earlier value.
void register_user_seed_location(std::filesystem::path dir, std::string default_alias);
// The user seed folder and the base alias this process registered; none in a process that
// registered none (a bare engine).
std::optional<std::pair<std::filesystem::path, std::string>> registered_user_seed_location();
void pin_node_signer(std::shared_ptr<const records::LocalSigner> signer);
// The node pen pinned above; null when none is.
std::shared_ptr<const records::LocalSigner> pinned_node_pen();
void pin_wire_identity_key_id(std::string key_id);
// Drops every registration (a process that stops serving, and tests).
void clear_consent_process_registrations();

ConsentAuthor resolve_consent_author(const engine::EngineServices& services,
                                     const std::string& named_key_id,
                                     std::shared_ptr<const records::LocalSigner> explicit_signer);

std::optional<std::string> own_key_stewarded_by(const engine::EngineServices& services,
                                                const std::string& steward_key_id,
                                                const std::vector<std::string>& candidates);

// None when the node is unowned, this process registered no user seed location, or no identity
// is kept at the active alias (the owner's pen is elsewhere). Refused when the alias holds a
// custody marker but no software seed, or a seed that derives someone other than the owner.
std::optional<std::pair<std::string, std::shared_ptr<const records::LocalSigner>>>
steward_consent_signer(const engine::EngineServices& services, const std::string& node_key_id);

std::vector<std::string> owner_node_keys(const engine::EngineServices& services,
                                         const std::string& owner_key_id);

}  // namespace fenra::server::node::consent
