// MemoryDirectory: signed identity occurrence revocations. Settlement and admission run with no
// lock; then one hold tests that both keys are held, refuses a pair already revoked (one
// revocation per pair on every store), stores the revocation and its signed parts under the pair
// with a fresh stamp, and retires the occurrence's unsigned, unretired Reticulum route at the
// revocation's revoked_at with a fresh route stamp. The wire index refresh follows the hold.
//
// Stamps: kind "IdentityOccurrenceRevocation", keyed by the two key ids joined by a line feed; a
// row without one counts with its revoked_at.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/keyed_feed.hpp"
#include "directory/occurrence_rows.hpp"
#include "directory/stamps.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/occurrence_revocation_write.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kRevocationKind = "IdentityOccurrenceRevocation";

base::Instant revoked_own(const records::IdentityOccurrenceRevocation& r) { return r.revoked_at; }

records::SignedIdentityOccurrenceRevocation signed_row(
    const records::IdentityOccurrenceRevocation& row, const OccurrenceSignature& parts) {
  return {row, parts.attesting_key_id, parts.signed_envelope, parts.signature};
}

}  // namespace

void MemoryDirectory::put_identity_occurrence_revocation(
    const records::SignedIdentityOccurrenceRevocation& revocation) const {
  const std::optional<SignedOccurrenceRevocationWrite> admitted =
      admit_offered_occurrence_revocation(*this, revocation);
  if (!admitted) return;
  const records::IdentityOccurrenceRevocation& row = admitted->row;
  const TextPair pair{row.identity_key_id, row.occurrence_key_id};
  backend_->with_state([&](MemoryState& state) {
    require_occurrence_key(state, "", row.identity_key_id);
    require_occurrence_key(state, "", row.occurrence_key_id);
    if (state.identity_occurrence_revocations.contains(pair)) {
      throw occurrence_revocation_held(pair.first, pair.second);
    }
    const base::Instant stamp = next_occurrence_stamp<records::IdentityOccurrenceRevocation>(
        state, kRevocationKind, state.identity_occurrence_revocations, revoked_own,
        backend_->now());
    state.identity_occurrence_revocation_signatures.insert_or_assign(
        pair, OccurrenceSignature{revocation.attesting_key_id, revocation.signed_envelope,
                                  revocation.signature});
    state.identity_occurrence_revocations.insert_or_assign(pair, row);
    memory_table_upsert(state, kRevocationKind, occurrence_stamp_key(pair), stamp);

    retire_revoked_route(state, row, backend_->now());
  });
  // Outside the hold; the index logs and absorbs its own failures.
  backend_->upsert_signed_wire_index(kRevocationKind, occurrence_revocation_record_key(row),
                                     store::wire_content_hash_source(*this));
}

std::vector<records::SignedIdentityOccurrenceRevocation>
MemoryDirectory::list_signed_identity_occurrence_revocations_for(
    std::string_view identity_key_id) const {
  std::vector<records::SignedIdentityOccurrenceRevocation> out =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<records::SignedIdentityOccurrenceRevocation> out;
        for (const auto& [pair, row] : state.identity_occurrence_revocations) {
          if (pair.first != identity_key_id) continue;
          const auto parts = state.identity_occurrence_revocation_signatures.find(pair);
          if (parts == state.identity_occurrence_revocation_signatures.end()) continue;
          out.push_back(signed_row(row, parts->second));
        }
        return out;
      });
  // The relational stores' order: by occurrence key, byte order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.identity_occurrence_revocation.occurrence_key_id <
           b.identity_occurrence_revocation.occurrence_key_id;
  });
  return out;
}

std::vector<records::ServedIdentityOccurrenceRevocation>
MemoryDirectory::list_signed_identity_occurrence_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  std::vector<KeyedFeedRow<records::ServedIdentityOccurrenceRevocation>> rows =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<KeyedFeedRow<records::ServedIdentityOccurrenceRevocation>> kept;
        for (const auto& [pair, row] : state.identity_occurrence_revocations) {
          const auto parts = state.identity_occurrence_revocation_signatures.find(pair);
          if (parts == state.identity_occurrence_revocation_signatures.end()) continue;
          const base::Instant stamp =
              memory_row_stamp(state, kRevocationKind, occurrence_stamp_key(pair), row.revoked_at);
          kept.push_back({stamp, pair, {signed_row(row, parts->second), stamp}});
        }
        return kept;
      });
  return keyed_feed_page(std::move(rows), since, limit, true);
}

}  // namespace fenra::store::memory
