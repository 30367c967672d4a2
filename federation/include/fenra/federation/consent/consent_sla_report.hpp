#pragma once

#include <cstdint>

namespace fenra::federation {

// What one watcher tick found. An insert counts even when the store already held its id, so
// the counts say how many breaches stand now, not how many rows are new.
struct ConsentSlaSweepReport {
  std::uint64_t scanned = 0;            // consent revocations listed
  std::uint64_t sla_breaches = 0;       // consent_sla_breach events stored
  std::uint64_t promotion_overdue = 0;  // promotion-overdue events stored

  bool operator==(const ConsentSlaSweepReport&) const = default;
};

}  // namespace fenra::federation
