// MemoryDirectory: the post-quantum attach of hybrid-pending attestations and revocations.
//
// The row is read, checked and completed in one hold of the memory backend lock, so two attaches
// of one row are serialized there: the second finds the row complete and is refused. The
// signature is stored as offered; nothing here verifies it. An attestation moves to the next
// serve position of its kind and its wire index entry follows the hold; a revocation keeps both.

#include "fenra/store/common/pqc_attach.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "directory/attestation_stamps.hpp"
#include "directory/lists.hpp"
#include "directory/stamps.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kAttestationKind = "Attestation";

// The stored row as the shared rule looks at it: a copy, or none.
template <typename Row>
std::optional<Row> held(const Row* row) {
  return row ? std::optional<Row>(*row) : std::nullopt;
}

}  // namespace

void MemoryDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                       std::string_view scrub_signature_pqc) const {
  const std::string id(attestation_id);
  const base::Instant now = backend_->now();
  backend_->with_state([&](MemoryState& state) {
    const base::Instant position = next_attestation_stamp(state, now);
    records::Attestation* row = find_attestation(state.attestations, id);
    records::Attestation completed =
        store::complete_pending_row(held(row), "federation_attestations", id, scrub_signature_pqc,
                                    now, &codecs::attestation_row_hash);
    *row = std::move(completed);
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
    records::Revocation completed =
        store::complete_pending_row(held(row), "federation_revocations", id, scrub_signature_pqc,
                                    now, &codecs::revocation_row_hash);
    *row = std::move(completed);
  });
}

}  // namespace fenra::store::memory
