/*
 * Sets up the state of a directory frame and runs the steps that bring a stored attestation into
 * the mesh. enter_mesh reads the row, lets prepare_mesh_crossing work out the result, and then has
 * the hooks store the crossed row and refresh its index entry, in that order.
 */
#include "fenra/store/common/directory_base.hpp"

#include <utility>
#include <variant>

#include "fenra/federation/crossing/mesh_crossing.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::store {

// Accepts 1 up to and including kMaxWithdrawsWalkDepth. It returns the depth so that it can run in
// the constructor's initialiser list, where a bad value stops the frame from being built.
std::uint32_t checked_withdraws_walk_depth(std::uint32_t depth) {
  if (depth < 1 || depth > kMaxWithdrawsWalkDepth) {
    throw records::FederationError::invalid_argument("withdraws walk depth must be between 1 and " +
                                                     std::to_string(kMaxWithdrawsWalkDepth) +
                                                     ", got " + std::to_string(depth));
  }
  return depth;
}

DirectoryFrame::DirectoryFrame(std::shared_ptr<const records::AttestationRoots> custody_verifier,
                               std::uint32_t withdraws_walk_depth)
    : custody_verifier_(std::move(custody_verifier)),
      withdraws_walk_depth_(checked_withdraws_walk_depth(withdraws_walk_depth)),
      standing_cache_(std::make_unique<records::StandingCache>()) {}

// Defined here, where StandingCache is a complete type, as destroying the unique_ptr requires.
DirectoryFrame::~DirectoryFrame() = default;

records::MeshCrossingOutcome enter_mesh(const federation::FederationDirectory& directory,
                                        const std::optional<std::string>& node_key_id,
                                        std::string_view attestation_id,
                                        const records::ContextualIntegrity& contextual_integrity,
                                        const records::TierPromotionCustody& custody,
                                        const MeshEntryHooks& hooks) {
  const std::string id(attestation_id);
  const std::optional<records::Attestation> stored = directory.get_attestation(id);
  if (!stored) throw federation::rules::row_does_not_exist("federation_attestations", id);

  // The procedure reads the directory and writes nothing; no backend lock is held across it.
  federation::crossing::MeshCrossingStep step = federation::crossing::prepare_mesh_crossing(
      node_key_id, directory, *stored, contextual_integrity, custody);
  // Nothing is stored and no index is refreshed for a row that is already in the mesh.
  if (auto* already = std::get_if<records::mesh_crossing_outcome::AlreadyInMesh>(&step)) {
    return std::move(*already);
  }
  auto& crossed = std::get<federation::crossing::CrossedRow>(step);

  // The row may have changed since it was read above, so a false result from the store is reported
  // as a concurrent promotion. The index refresh must follow a successful store, or it would run
  // for a row that was not written.
  if (!hooks.store_crossed_row(crossed.row)) throw federation::rules::concurrently_promoted(id);
  hooks.refresh_wire_index(id);
  return std::move(crossed.crossing);
}

}  // namespace fenra::store
