/*
 * Guards and builds one page of the attestation log. The two check functions throw
 * invalid_argument on a bad limit or cursor; the page builder takes rows already selected, derives
 * the next cursor from them and then drops rows by withheld authors. The builder does not test its
 * limit, so that check has to come before it.
 */
#include "fenra/federation/quarantine/attestation_log.hpp"

#include <string>
#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::quarantine {

void check_attestation_log_limit(std::int64_t limit) {
  if (limit < 1 || limit > kAttestationLogMaxLimit) {
    throw records::FederationError::invalid_argument("limit must be in [1, 10000], got " +
                                                     std::to_string(limit));
  }
}

void check_attestation_log_cursor(const std::optional<records::AttestationCursor>& cursor) {
  if (cursor && cursor->version != records::kAttestationCursorVersion) {
    throw records::FederationError::invalid_argument("AttestationCursor version " +
                                                     cursor->version + " unsupported; v1 only");
  }
}

// A missing or non-string dimension means the row is no marker; it is not an error.
bool is_quarantine_marker(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return false;
  const base::json::Value* dimension = row.attestation_envelope.find("dimension");
  return dimension != nullptr && dimension->is_string() &&
         (dimension->as_string() == kWithheldDimension ||
          dimension->as_string() == kReleasedDimension);
}

records::AttestationLogPage serve_attestation_log_page(const FederationDirectory& directory,
                                                       std::vector<records::Attestation> selected,
                                                       std::int64_t limit, base::Instant at) {
  records::AttestationLogPage page;
  // A full page gets a cursor even when nothing follows it. With a limit of 3, three selected rows
  // give a cursor at the third, while two give none and end the log.
  if (!selected.empty() && static_cast<std::int64_t>(selected.size()) >= limit) {
    const records::Attestation& last = selected.back();
    page.next_cursor = records::AttestationCursor{std::string(records::kAttestationCursorVersion),
                                                  last.asserted_at, last.attestation_id};
  }
  // Filtering must follow the cursor, which names the last row selected and not the last one
  // served. A page can therefore hold fewer rows than the limit, or none, and still have a
  // successor; readers must go by next_cursor.
  page.rows = without_withheld_authors(directory, std::move(selected), at);
  return page;
}

}  // namespace fenra::federation::quarantine
