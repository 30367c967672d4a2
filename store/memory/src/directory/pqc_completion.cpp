// MemoryDirectory: the post-quantum completion of hybrid-pending key records, attestations and
// revocations.
//
// The completed row is built and checked from a read taken before the lock (the key check reads
// other keys through this directory); the update then runs in one hold and stores it only while
// the row is still pending, so of two completions of one row the second changes nothing and is
// reported as the concurrent completion it lost to.

#include "fenra/store/common/pqc_completion.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

FederationError lost_race(std::string_view table, std::string_view id) {
  return FederationError::conflict(std::string(table) + " row " + std::string(id) +
                                   " was concurrently completed");
}

// The completion of one row of a list (attestations, revocations): `complete` builds the
// completed row from a copy read in one hold, and a second hold stores it while the row is still
// pending, then runs `restamp`.
template <typename Row, typename Complete, typename Restamp>
void complete_listed_row(const MemoryBackend& backend, std::vector<Row> MemoryState::*rows,
                         std::string Row::*id_member, std::string_view table, std::string_view id,
                         Complete complete, Restamp restamp) {
  const auto find = [&](MemoryState& state) -> Row* {
    auto found = std::find_if((state.*rows).begin(), (state.*rows).end(),
                              [&](const Row& row) { return row.*id_member == id; });
    return found == (state.*rows).end() ? nullptr : &*found;
  };
  const Row completed = complete(backend.with_state([&](MemoryState& state) -> std::optional<Row> {
    const Row* row = find(state);
    if (row == nullptr) return std::nullopt;
    return *row;
  }));
  backend.with_state([&](MemoryState& state) {
    Row* row = find(state);
    if (row == nullptr || row->pqc_completed_at) throw lost_race(table, id);
    *row = completed;
    restamp(state);
  });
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
  complete_listed_row(
      *backend_, &MemoryState::attestations, &records::Attestation::attestation_id,
      "federation_attestations", attestation_id,
      [&](std::optional<records::Attestation> row) {
        return store::completed_attestation(std::move(row), attestation_id, scrub_signature_pqc,
                                            backend_->now());
      },
      [&](MemoryState& state) {
        // A completed attestation is served again, at the next position of its kind.
        memory_table_upsert(state, kAttestationKind, attestation_id,
                            next_attestation_stamp(state, backend_->now()));
      });
  backend_->upsert_signed_wire_index(
      kAttestationKind, store::wire_record_key({{"attestation_id", std::string(attestation_id)}}),
      store::wire_content_hash_source(*this));
}

void MemoryDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                      std::string_view scrub_signature_pqc) const {
  // A completed revocation keeps its serve position.
  complete_listed_row(
      *backend_, &MemoryState::revocations, &records::Revocation::revocation_id,
      "federation_revocations", revocation_id,
      [&](std::optional<records::Revocation> row) {
        return store::completed_revocation(std::move(row), revocation_id, scrub_signature_pqc,
                                           backend_->now());
      },
      [](MemoryState&) {});
}

}  // namespace fenra::store::memory
