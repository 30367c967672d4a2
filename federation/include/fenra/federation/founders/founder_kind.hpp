#pragma once

// What kind of key a founder of a trust-root community is at an instant: a seat of the accord
// family, a human key, or a node-bearing key, with the instant at which its node-bearing status
// can next change. A node-bearing key is NodeBearing even when it also sits on the accord or
// names "user"; a key that is neither a seat nor names "user" is NodeBearing too.
//
// Reads only, at most three directory operations in the order node bearing, accord family,
// accord roster; the first error of a read passes unchanged. Threads: the caller's.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::founders {

enum class FounderKind : std::uint8_t { AccordSeat = 0, HumanKey = 1, NodeBearing = 2 };

struct FounderClassification {
  FounderKind kind = FounderKind::NodeBearing;
  // From node_bearing_at, whatever step decided the kind.
  std::optional<base::Instant> node_bearing_boundary;

  bool operator==(const FounderClassification&) const = default;
};

FounderClassification classify_founder_key(const FederationDirectory& directory,
                                           const records::KeyRecord& record,
                                           const base::Instant& at);

// Whether `key_id` is on the accord family's active roster at `at`. No accord family, or a
// directory that cannot list its roster (federation_ops_proxy_unsupported), answers no.
bool is_accord_seat_at(const FederationDirectory& directory, std::string_view key_id,
                       const base::Instant& at);

// lookup_family, with federation_ops_proxy_unsupported read as no such family.
std::optional<records::Family> lookup_family_if_served(const FederationDirectory& directory,
                                                       std::string_view family_key_id);

// The accord family's roster key ids at `at`, in roster order; the proxy's unsupported answer
// reads as an empty roster.
std::vector<std::string> accord_roster_at(const FederationDirectory& directory,
                                          const records::Family& accord, const base::Instant& at);

}  // namespace fenra::federation::founders
