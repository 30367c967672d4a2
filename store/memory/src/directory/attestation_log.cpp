// MemoryDirectory: the attestation log. The selection is one hold of the memory backend lock
// over the whole attestation table; the quarantine step after it reads each author's markers
// with holds of their own, so a marker admitted in between counts for its author's judgement.

#include "fenra/federation/quarantine/attestation_log.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/records/attestation_log_page.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

// The log's order: asserted_at descending, then attestation_id descending as bytes.
bool sorts_before(const records::Attestation& a, const records::Attestation& b) {
  if (a.asserted_at != b.asserted_at) return b.asserted_at < a.asserted_at;
  return b.attestation_id < a.attestation_id;
}

// Strictly after the cursor's position in the log's order.
bool after_cursor(const records::Attestation& row, const records::AttestationCursor& cursor) {
  if (row.asserted_at != cursor.last_asserted_at) return row.asserted_at < cursor.last_asserted_at;
  return row.attestation_id < cursor.last_attestation_id;
}

}  // namespace

records::AttestationLogPage MemoryDirectory::list_attestation_log(
    std::optional<std::string_view> subject_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit) const {
  federation::quarantine::check_attestation_log_limit(limit);
  federation::quarantine::check_attestation_log_cursor(cursor);
  std::vector<records::Attestation> selected = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept;
    for (const records::Attestation& row : state.attestations) {
      if (row.tier != "federation") continue;
      if (subject_key_id && std::find(row.subject_key_ids.begin(), row.subject_key_ids.end(),
                                      *subject_key_id) == row.subject_key_ids.end())
        continue;
      if (cursor && !after_cursor(row, *cursor)) continue;
      kept.push_back(row);
    }
    std::sort(kept.begin(), kept.end(), sorts_before);
    if (static_cast<std::int64_t>(kept.size()) > limit) kept.resize(limit);
    return kept;
  });
  return federation::quarantine::serve_attestation_log_page(*this, std::move(selected), limit,
                                                            backend_->now());
}

}  // namespace fenra::store::memory
