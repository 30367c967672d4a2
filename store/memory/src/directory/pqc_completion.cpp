// MemoryDirectory: the post-quantum completion of hybrid-pending key records, attestations and
// revocations.
//
// The completed row is built and checked from a read taken before the lock (the key check reads
// other keys through this directory); the update then runs in one hold and stores it only while
// the row is still pending, so of two completions of one row the second changes nothing and is
// reported as the concurrent completion it lost to.

#include "fenra/store/common/pqc_completion.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "directory/attestation_stamps.hpp"
#include "directory/stamps.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

using records::FederationError;

constexpr std::string_view kAttestationKind = "Attestation";

template <typename Row, typename Id>
Row* find_row(std::vector<Row>& rows, Id id_of, std::string_view id) {
  auto found =
      std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return id_of(row) == id; });
  return found == rows.end() ? nullptr : &*found;
}

FederationError lost_race(std::string_view table, std::string_view id) {
  return FederationError::conflict(std::string(table) + " row " + std::string(id) +
                                   " was concurrently completed");
}

}  // namespace

void MemoryDirectory::attach_key_pqc_signature(std::string_view key_id,
                                               std::string_view pubkey_ml_dsa_65_base64,
                                               std::string_view scrub_signature_pqc) const {
  const records::KeyRecord completed =
      store::completed_key_record(*this, lookup_public_key(key_id), key_id, pubkey_ml_dsa_65_base64,
                                  scrub_signature_pqc, backend_->now());
  backend_->with_state([&](MemoryState& state) {
    auto stored = state.key_records.find(key_id);
    if (stored == state.key_records.end() || stored->second.pqc_completed_at) {
      throw lost_race("federation_keys", key_id);
    }
    // The completion re-serves the record: its modification stamp moves on.
    const base::Instant stamp = next_key_stamp(state, backend_->now());
    state.key_modification_stamps.insert_or_assign(std::string(key_id), stamp);
    stored->second = completed;
  });
  backend_->upsert_key_wire_index(key_id, key_wire_entry());
}

void MemoryDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                       std::string_view scrub_signature_pqc) const {
  const auto id_of = [](const records::Attestation& row) -> const std::string& {
    return row.attestation_id;
  };
  const records::Attestation completed = store::completed_attestation(
      backend_->with_state([&](MemoryState& state) -> std::optional<records::Attestation> {
        const records::Attestation* row = find_row(state.attestations, id_of, attestation_id);
        if (row == nullptr) return std::nullopt;
        return *row;
      }),
      attestation_id, scrub_signature_pqc, backend_->now());
  backend_->with_state([&](MemoryState& state) {
    records::Attestation* row = find_row(state.attestations, id_of, attestation_id);
    if (row == nullptr || row->pqc_completed_at) {
      throw lost_race("federation_attestations", attestation_id);
    }
    // A completed attestation is served again, at the next position of its kind.
    const base::Instant stamp = next_attestation_stamp(state, backend_->now());
    *row = completed;
    memory_table_upsert(state, kAttestationKind, attestation_id, stamp);
  });
  backend_->upsert_signed_wire_index(
      kAttestationKind, store::wire_record_key({{"attestation_id", std::string(attestation_id)}}),
      store::wire_content_hash_source(*this));
}

void MemoryDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                      std::string_view scrub_signature_pqc) const {
  const auto id_of = [](const records::Revocation& row) -> const std::string& {
    return row.revocation_id;
  };
  const records::Revocation completed = store::completed_revocation(
      backend_->with_state([&](MemoryState& state) -> std::optional<records::Revocation> {
        const records::Revocation* row = find_row(state.revocations, id_of, revocation_id);
        if (row == nullptr) return std::nullopt;
        return *row;
      }),
      revocation_id, scrub_signature_pqc, backend_->now());
  // A completed revocation keeps its serve position.
  backend_->with_state([&](MemoryState& state) {
    records::Revocation* row = find_row(state.revocations, id_of, revocation_id);
    if (row == nullptr || row->pqc_completed_at) {
      throw lost_race("federation_revocations", revocation_id);
    }
    *row = completed;
  });
}

}  // namespace fenra::store::memory
