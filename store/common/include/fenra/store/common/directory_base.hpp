#pragma once

// The shapes every directory backend shares, written once: what a directory answers without
// its store (the custody policy, the withdraws walk depth, the standing cache), and the outline
// of a procedure whose only per-backend part is its write. A backend keeps its SQL or state and
// hands that part in as a hook.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::records {
struct AttestationRoots;
class StandingCache;
}  // namespace fenra::records

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The deepest delegation walk under which `withdraws` rows are admitted.
inline constexpr std::uint32_t kMaxWithdrawsWalkDepth = 16;

// `depth` when it is 1..kMaxWithdrawsWalkDepth; otherwise throws FederationError (invalid
// argument) "withdraws walk depth must be between 1 and 16, got <depth>".
std::uint32_t checked_withdraws_walk_depth(std::uint32_t depth);

// The accessors' state of a directory: fixed at construction, so it is read without a lock; the
// standing cache locks itself and lives and dies with its directory, never persisted.
class DirectoryFrame {
 public:
  // Throws as checked_withdraws_walk_depth does.
  DirectoryFrame(std::shared_ptr<const records::AttestationRoots> custody_verifier,
                 std::uint32_t withdraws_walk_depth);
  ~DirectoryFrame();
  DirectoryFrame(const DirectoryFrame&) = delete;
  DirectoryFrame& operator=(const DirectoryFrame&) = delete;

  // The policy custody evidence is judged against; an empty handle when none was given.
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const {
    return custody_verifier_;
  }
  std::uint32_t withdraws_walk_depth() const noexcept { return withdraws_walk_depth_; }
  records::StandingCache* standing_cache() const noexcept { return standing_cache_.get(); }

 private:
  const std::shared_ptr<const records::AttestationRoots> custody_verifier_;
  const std::uint32_t withdraws_walk_depth_;
  const std::unique_ptr<records::StandingCache> standing_cache_;
};

// ---- Entering the mesh ----

// The backend's part of a crossing.
struct MeshEntryHooks {
  // Stores the crossed row in one write that matches the row only while it is still local-tier;
  // answers false when none matched, having written nothing. Its failures pass unchanged.
  std::function<bool(const records::Attestation& crossed)> store_crossed_row;
  // After the write: refreshes the signed wire index entry of the row. Best effort: it logs and
  // absorbs its own failures, never failing a crossing already stored.
  std::function<void(const std::string& attestation_id)> refresh_wire_index;
};

// The crossing of the stored row `attestation_id`, in this order: the fetch through
// `directory` (its failures keep their own wording; no row: FederationError, invalid argument,
// "federation_attestations row <id> does not exist"), the shared crossing procedure (its
// refusals pass unchanged and nothing is written; a federation-tier row answers AlreadyInMesh),
// then the backend's write (a row no longer local-tier by then: FederationError, conflict,
// "federation_attestations row <id> was concurrently promoted") and the wire index refresh.
// Nothing is locked between the steps. `node_key_id` is this node's key id as the backend knows
// it.
records::MeshCrossingOutcome enter_mesh(const federation::FederationDirectory& directory,
                                        const std::optional<std::string>& node_key_id,
                                        std::string_view attestation_id,
                                        const records::ContextualIntegrity& contextual_integrity,
                                        const records::TierPromotionCustody& custody,
                                        const MeshEntryHooks& hooks);

}  // namespace fenra::store
