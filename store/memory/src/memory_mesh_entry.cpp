// MemoryDirectory: entering the mesh. The read, the shared crossing procedure and the write are
// separate steps, and the memory backend lock is held only for the write: there the row is
// looked up again, so of two concurrent crossings of one row the second finds it federation-tier
// and reports the conflict, and nothing is written for it. The signed wire index entry of the
// crossed row is refreshed after the hold.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fenra/federation/crossing/mesh_crossing.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/mesh_crossing.hpp"
#include "memory_attestation_stamps.hpp"
#include "fenra/store/memory/memory_directory.hpp"
#include "memory_stamps.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store::memory {

namespace {

using records::FederationError;

constexpr std::string_view kAttestationKind = "Attestation";

FederationError no_such_row(const std::string& attestation_id) {
  return FederationError::invalid_argument("federation_attestations row " + attestation_id +
                                           " does not exist");
}

}  // namespace

records::MeshCrossingOutcome MemoryDirectory::enter_mesh(
    std::string_view attestation_id, const records::ContextualIntegrity& contextual_integrity,
    const records::TierPromotionCustody& custody) const {
  const std::string id(attestation_id);
  const std::optional<records::Attestation> stored = get_attestation(id);
  if (!stored) throw no_such_row(id);

  // The crossing check reads the directory, so it runs with the lock not held; its refusals
  // pass unchanged and nothing is written.
  federation::crossing::MeshCrossingStep step = federation::crossing::prepare_mesh_crossing(
      backend_->store_key_id(), *this, *stored, contextual_integrity, custody);
  if (auto* already = std::get_if<records::mesh_crossing_outcome::AlreadyInMesh>(&step)) {
    return std::move(*already);
  }
  auto& crossed = std::get<federation::crossing::CrossedRow>(step);

  backend_->with_state([&](MemoryState& state) {
    const base::Instant stamp = next_attestation_stamp(state, backend_->now());
    auto row = std::find_if(
        state.attestations.begin(), state.attestations.end(),
        [&](const records::Attestation& candidate) { return candidate.attestation_id == id; });
    if (row == state.attestations.end()) throw no_such_row(id);
    if (row->tier == "federation") {
      throw FederationError::conflict("federation_attestations row " + id +
                                      " was concurrently promoted");
    }
    // The row keeps its place in the list; the fresh stamp makes the feed serve it again.
    *row = std::move(crossed.row);
    memory_table_upsert(state, kAttestationKind, id, stamp);
  });

  backend_->upsert_signed_wire_index(kAttestationKind,
                                     store::wire_record_key({{"attestation_id", id}}),
                                     store::wire_content_hash_source(*this));
  return std::move(crossed.crossing);
}

}  // namespace fenra::store::memory
