#pragma once

// The consent expiry sweep: one pass over this node's federation-tier rows that writes down every
// consent grant whose lapse instant has passed, as a `consent:state:expired` row signed by this
// node that names the grant. Nothing is deleted and no grant is changed; a lapse already on
// record (by anyone) is not written again, so passes can be rerun at will.
//
// Blocking: every directory call and the signing block the calling thread; callers on the async
// runtime run a pass on the blocking pool. A pass holds no lock and keeps no state between runs.

#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::engine {

struct EngineServices;

// Every lapsed grant ends in exactly one of already_recorded, emitted and skipped.
struct ConsentExpirySweepReport {
  std::uint64_t rows_scanned = 0;
  std::uint64_t grants_seen = 0;
  std::uint64_t lapsed = 0;
  std::uint64_t already_recorded = 0;
  std::uint64_t emitted = 0;
  std::uint64_t skipped = 0;
  bool scan_truncated = true;
  bool operator==(const ConsentExpirySweepReport&) const = default;
};

// Compact JSON, members in the order declared above.
std::string consent_expiry_sweep_report_json(const ConsentExpirySweepReport& report);

// The instant an expiry row of a grant lapsing at `lapse` is asserted at: the lapse rounded up
// to whole milliseconds, so the row is never asserted before the lapse it records.
base::Instant expiry_assertion_instant(base::Instant lapse);

// One pass at `now`. A failure to emit one expiry row is logged and counted as skipped; any
// other failure (a page, a target's rows, the envelope check, the read-back) ends the pass and
// throws it, the rows already written staying written.
ConsentExpirySweepReport run_consent_expiry_sweep(const EngineServices& services,
                                                  base::Instant now);

}  // namespace fenra::engine
