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
    rows.push_back({row.attestation_id, row.promoted_at.value_or(row.asserted_at)});
  }
  return latest_row_instant(state, kAttestationKind, rows, now);
}

}  // namespace fenra::store::memory
