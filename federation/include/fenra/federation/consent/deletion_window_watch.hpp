#pragma once

// The deletion-window watch: one pass over the node's federation-tier rows that checks the two
// promises of deletion a row can carry, its own `deletion_window` deadline and the retention
// windows ("retain:<n>d" / "retain:<n>h") its subjects granted the producer, and records every
// breach, and every deadline it cannot read, as a hard-case event. It passes no verdict and
// deletes nothing. Every event id is a function of the breach, so reruns store nothing new.
//
// Blocking: each directory call blocks the caller; no lock is held and nothing is kept between
// passes.

#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::consent {

// The three event counters count successful record_hard_case calls, repeats included.
struct DeletionWindowWatchReport {
  std::uint64_t rows_scanned = 0;
  std::uint64_t windows_seen = 0;
  std::uint64_t within_window = 0;
  std::uint64_t deleted_in_time = 0;
  std::uint64_t breaches = 0;
  std::uint64_t malformed = 0;
  std::uint64_t retain_window_breaches = 0;
  bool scan_truncated = true;
  bool operator==(const DeletionWindowWatchReport&) const = default;
};

// Compact JSON, members in the order declared above.
std::string deletion_window_watch_report_json(const DeletionWindowWatchReport& report);

// One pass at `now`. Any directory failure ends the pass and is thrown; events already stored
// stay stored.
DeletionWindowWatchReport run_deletion_window_watch(const FederationDirectory& directory,
                                                    base::Instant now);

}  // namespace fenra::federation::consent
