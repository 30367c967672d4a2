// MemoryDirectory: entering the mesh. The read, the shared crossing procedure and the write are
// separate steps, and the memory backend lock is held only for the write: there the row is
// looked up again, so of two concurrent crossings of one row the second finds it federation-tier
// and reports the conflict, and nothing is written for it. The signed wire index entry of the
// crossed row is refreshed after the hold.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "directory/attestation_citations.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/mesh_crossing.hpp"
#include "fenra/store/common/directory_base.hpp"
#include "directory/attestation_stamps.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "directory/stamps.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kAttestationKind = "Attestation";

}  // namespace

records::MeshCrossingOutcome MemoryDirectory::enter_mesh(
    std::string_view attestation_id, const records::ContextualIntegrity& contextual_integrity,
    const records::TierPromotionCustody& custody) const {
  const MeshEntryHooks hooks{
      .store_crossed_row =
          [&](const records::Attestation& crossed) {
            return backend_->with_state([&](MemoryState& state) {
              const std::string& id = crossed.attestation_id;
              const base::Instant stamp = next_attestation_stamp(state, backend_->now());
              auto row = std::find_if(state.attestations.begin(), state.attestations.end(),
                                      [&](const records::Attestation& candidate) {
                                        return candidate.attestation_id == id;
                                      });
              if (row == state.attestations.end()) {
                throw federation::rules::row_does_not_exist("federation_attestations", id);
              }
              if (row->tier == "federation") return false;
              // The row keeps its place in the list; the fresh stamp makes the feed serve it
              // again.
              drop_attestation_citations(state, *row);
              *row = crossed;
              file_attestation_citations(state, *row);
              memory_table_upsert(state, kAttestationKind, id, stamp);
              return true;
            });
          },
      .refresh_wire_index =
          [&](const std::string& id) {
            backend_->upsert_signed_wire_index(kAttestationKind,
                                               store::wire_record_key({{"attestation_id", id}}),
                                               store::wire_content_hash_source(*this));
          },
  };
  return store::enter_mesh(*this, backend_->self_key_id(), attestation_id, contextual_integrity,
                           custody, hooks);
}

}  // namespace fenra::store::memory
