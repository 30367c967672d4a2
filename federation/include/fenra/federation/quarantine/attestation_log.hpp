#pragma once

// The attestation log's contract shared by every store: its argument checks, and the step that
// turns the rows a store selected for a page into the page it serves. Each store selects the
// federation-tier rows (narrowed to a subject when asked), newest first by (asserted_at,
// attestation_id) descending, strictly after the cursor, at most `limit`; this step then fixes
// the next cursor from the selection (so it points past every row selected, served or not) and
// leaves out the rows whose author stands withheld by quarantine. Quarantine markers are always
// served, whoever wrote them, so a reader can see why rows are missing. Nothing is deleted.

#include <cstdint>
#include <optional>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_log_page.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::quarantine {

inline constexpr std::int64_t kAttestationLogMaxLimit = 10000;

// Invalid argument "limit must be in [1, 10000], got {limit}", then, for a cursor of another
// version, "AttestationCursor version {version} unsupported; v1 only". The limit is checked first.
void check_attestation_log_limit(std::int64_t limit);
void check_attestation_log_cursor(const std::optional<records::AttestationCursor>& cursor);

// Whether `row` is a quarantine marker (its envelope's dimension is one of the two marker
// dimensions).
bool is_quarantine_marker(const records::Attestation& row);

// The page of `selected` (already in the log's order, at most `limit` rows): a next cursor when
// `limit` rows were selected, and the rows whose author does not stand withheld at `at`. Each
// distinct author is judged once, through the directory's list_attestations_for (a directory
// that cannot answer it withholds no one); any other read error fails the whole page.
records::AttestationLogPage serve_attestation_log_page(const FederationDirectory& directory,
                                                       std::vector<records::Attestation> selected,
                                                       std::int64_t limit, base::Instant at);

}  // namespace fenra::federation::quarantine
