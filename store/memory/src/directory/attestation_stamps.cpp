/*
 * Gives attestation rows their place in arrival order and selects rows by that place. A row
 * doesn't carry its stamp, so finding its position takes both the state and the row. A writer asks
 * for the next stamp and records it in the index within the same hold; the feed selection later
 * reads it back through attestation_position.
 */
#include "directory/attestation_stamps.hpp"

#include <string_view>
#include <vector>

#include "directory/stamps.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kAttestationKind = "Attestation";

}  // namespace

base::Instant attestation_position(const MemoryState& state, const records::Attestation& row) {
  return memory_row_stamp(state, kAttestationKind, row.attestation_id,
                          row.promoted_at.value_or(row.asserted_at));
}

base::Instant next_attestation_stamp(const MemoryState& state, base::Instant now) {
  std::vector<RowTimestamp> rows;
  rows.reserve(state.attestations.size());
  for (const records::Attestation& row : state.attestations) {
    // This fallback must stay the same expression as in attestation_position, or a row with no
    // index entry could be placed later than the stamp handed out here.
    rows.push_back({row.attestation_id, row.promoted_at.value_or(row.asserted_at)});
  }
  return latest_row_instant(state, kAttestationKind, rows, now);
}

std::vector<std::string> local_dimension_attestation_ids(std::span<const records::Attestation> rows,
                                                         std::string_view attesting_key_id,
                                                         std::string_view dimension) {
  std::vector<std::string> ids;
  for (const records::Attestation& row : rows) {
    if (row.attesting_key_id != attesting_key_id || row.tier != "local") continue;
    if (!row.attestation_envelope.is_object()) continue;
    const base::json::Value* member = row.attestation_envelope.as_object().find("dimension");
    if (member == nullptr || !member->is_string() || member->as_string() != dimension) continue;
    ids.push_back(row.attestation_id);
  }
  return ids;
}

std::vector<records::ServedAttestation> federation_attestations_after(
    const MemoryState& state, const std::optional<records::FeedPosition>& cursor) {
  std::vector<records::ServedAttestation> after;
  for (const records::Attestation& row : state.attestations) {
    if (row.tier != "federation") continue;
    const base::Instant position = attestation_position(state, row);
    // With a cursor at (10:00, "b"), a row at (10:00, "c") or (10:01, "a") is kept, while (10:00,
    // "b") and (10:00, "a") are skipped.
    if (cursor && !(cursor->first < position ||
                    (position == cursor->first && row.attestation_id > cursor->second))) {
      continue;
    }
    after.push_back({row, position});
  }
  return after;
}

}  // namespace fenra::store::memory
