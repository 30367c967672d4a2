// MemoryDirectory: key revocations. Settlement and admission run with no lock; the early
// anti-rollback read takes the lock once; then one hold tests that the revoking key is held,
// repeats the anti-rollback test (the one that orders concurrent writers of one subject),
// refuses a revocation_id already held, stamps and appends the row. The wire index refresh
// follows the hold.
//
// Stamps: kind "Revocation", keyed by revocation_id; a row without one counts with its
// scrub_timestamp, as the relational feeds count it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/keyed_feed.hpp"
#include "directory/stamps.hpp"
#include "fenra/federation/admission/revocation_admission.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/revocation_write.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kRevocationKind = "Revocation";

std::optional<base::Instant> latest_scrub(const MemoryState& state, std::string_view subject) {
  std::optional<base::Instant> latest;
  for (const records::Revocation& held : state.revocations) {
    if (held.revoked_key_sha256_ed25519_raw != subject) continue;
    if (!latest || *latest < held.scrub_timestamp) latest = held.scrub_timestamp;
  }
  return latest;
}

base::Instant revocation_stamp(const MemoryState& state, const records::Revocation& row) {
  return memory_row_stamp(state, kRevocationKind, row.revocation_id, row.scrub_timestamp);
}

}  // namespace

void MemoryDirectory::put_revocation(const records::SignedRevocation& revocation) const {
  const std::shared_ptr<const federation::AdmissionGate> gate = backend_->admission_gate();
  std::optional<records::Revocation> admitted =
      admit_offered_revocation(*this, revocation, gate.get(), backend_->now());
  if (!admitted) return;
  records::Revocation& row = *admitted;
  const std::string& subject = row.revoked_key_sha256_ed25519_raw;
  const std::optional<base::Instant> held_early =
      backend_->with_state([&](const MemoryState& state) { return latest_scrub(state, subject); });
  finish_revocation_row(row, held_early);
  backend_->with_state([&](MemoryState& state) {
    if (!state.key_records.contains(row.revoking_key_id)) {
      throw records::FederationError::invalid_argument("revoking_key_id " + row.revoking_key_id +
                                                       " does not exist in federation_keys");
    }
    federation::admission::check_revocation_rollback(subject, latest_scrub(state, subject),
                                                     row.scrub_timestamp);
    std::vector<RowTimestamp> seeds;
    seeds.reserve(state.revocations.size());
    for (const records::Revocation& held : state.revocations) {
      if (held.revocation_id == row.revocation_id) {
        // The relational stores' primary key: the first revocation under an id is kept.
        throw records::FederationError::backend("insert " + std::string(kRevocationLabel) +
                                                ": this store already holds revocation_id " +
                                                row.revocation_id);
      }
      seeds.push_back({held.revocation_id, held.scrub_timestamp});
    }
    const base::Instant stamp = latest_row_instant(state, kRevocationKind, seeds, backend_->now());
    memory_table_upsert(state, kRevocationKind, row.revocation_id, stamp);
    state.revocations.push_back(row);
  });
  // Outside the hold; the index logs and absorbs its own failures.
  backend_->upsert_signed_wire_index(kRevocationKind, revocation_record_key(row),
                                     store::wire_content_hash_source(*this));
}

std::vector<records::ServedRevocation> MemoryDirectory::list_signed_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  std::vector<KeyedFeedRow<records::ServedRevocation>> rows =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<KeyedFeedRow<records::ServedRevocation>> kept;
        kept.reserve(state.revocations.size());
        for (const records::Revocation& row : state.revocations) {
          const base::Instant stamp = revocation_stamp(state, row);
          kept.push_back({stamp, {row.revocation_id, std::string()}, {row, stamp}});
        }
        return kept;
      });
  return keyed_feed_page(std::move(rows), since, limit, false);
}

}  // namespace fenra::store::memory
