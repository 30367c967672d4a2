// MemoryDirectory: the post-quantum attach of hybrid-pending attestations and revocations.
//
// The row is read, checked and completed in one hold of the memory backend lock, so two attaches
// of one row are serialized there: the second finds the row complete and is refused. The
// signature is stored as offered; nothing here verifies it. An attestation moves to the next
// serve position of its kind and its wire index entry follows the hold; a revocation keeps both.

#include <string>
#include <string_view>

#include "directory/attestation_stamps.hpp"
#include "directory/lists.hpp"
#include "directory/stamps.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

using records::FederationError;

constexpr std::string_view kAttestationKind = "Attestation";

// Fills the pending row in place, or refuses: no row, or a row already PQC-complete.
template <typename Row>
void complete_pending(Row* row, std::string_view table, const std::string& id,
                      std::string_view scrub_signature_pqc, base::Instant now,
                      std::string (*row_hash)(const Row&)) {
  if (row == nullptr) throw federation::rules::row_does_not_exist(table, id);
  if (row->scrub_signature_pqc && row->pqc_completed_at) {
    throw FederationError::conflict(std::string(table) + " row " + id + " is already PQC-complete");
  }
  Row completed = *row;
  completed.scrub_signature_pqc = std::string(scrub_signature_pqc);
  completed.pqc_completed_at = now;
  completed.persist_row_hash.clear();
  completed.persist_row_hash = row_hash(completed);
  *row = std::move(completed);
}

}  // namespace

void MemoryDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                       std::string_view scrub_signature_pqc) const {
  const std::string id(attestation_id);
  const base::Instant now = backend_->now();
  backend_->with_state([&](MemoryState& state) {
    const base::Instant position = next_attestation_stamp(state, now);
    complete_pending(find_attestation(state.attestations, id), "federation_attestations", id,
                     scrub_signature_pqc, now, &codecs::attestation_row_hash);
    memory_table_upsert(state, kAttestationKind, id, position);
  });
  backend_->upsert_signed_wire_index(kAttestationKind,
                                     store::wire_record_key({{"attestation_id", id}}),
                                     store::wire_content_hash_source(*this));
}

void MemoryDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                      std::string_view scrub_signature_pqc) const {
  const std::string id(revocation_id);
  const base::Instant now = backend_->now();
  backend_->with_state([&](MemoryState& state) {
    records::Revocation* row = nullptr;
    for (records::Revocation& candidate : state.revocations) {
      if (candidate.revocation_id == id) row = &candidate;
    }
    complete_pending(row, "federation_revocations", id, scrub_signature_pqc, now,
                     &codecs::revocation_row_hash);
  });
}

}  // namespace fenra::store::memory
