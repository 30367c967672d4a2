#pragma once

// Baking an assembled genesis bundle into this node's store. Nothing is written
// unless the bundle's holder quorum verifies against this node's seats and
// pinned keys; then the serve nodes and the delegation rows land one by one,
// each classified against what the store holds: inserted, already there,
// re-anchored from a newer record, or skipped with the reason. A bake never
// changes an identity and never rolls a record back, and it never deletes a
// stored row that is not a verifiable statement of a seated holder (that row is
// the evidence the posture check reports).
//
// No lock is taken: each write defends itself (a conditional purge, the
// concurrent-writer check, a re-anchor matched on key and identity). One
// directory operation at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::genesis {

struct BakeOutcome {
  enum class Kind : std::uint8_t { Anchored, AlreadyPresent, ReAnchored, Skipped };
  Kind kind = Kind::Anchored;
  std::string reason;  // Skipped only

  bool operator==(const BakeOutcome&) const = default;
};

struct BakeReport {
  std::uint64_t quorum_verified = 0;
  std::vector<std::pair<std::string, BakeOutcome>> serve_nodes;   // bundle order
  std::vector<std::pair<std::string, BakeOutcome>> attestations;  // delegation rows, bundle order

  bool operator==(const BakeReport&) const = default;
};

// Throws FederationError: kind federation_genesis_bundle_invalid for the
// bundle's refusals (parse, quorum, identity change, rollback), the store's
// errors unchanged. A bake that ends early keeps what it landed before.
BakeReport bake_assembled_genesis(const FederationDirectory& directory,
                                  std::string_view bundle_json);

// {"quorum_verified":n,"serve_nodes":[[id,outcome],...],"attestations":[...]},
// compact; an outcome is "Anchored", "AlreadyPresent", "ReAnchored" or
// {"Skipped":reason}.
std::string bake_report_json(const BakeReport& report);

}  // namespace fenra::federation::genesis
