#pragma once

// A snapshot of the peer-write quota's counters, the tail-squeeze tripwire. The counters are
// held per backend instance in memory and start again at zero on every restart, which is why
// the snapshot says so itself (`process_local`).

#include <cstdint>
#include <optional>

namespace fenra::records {

// Ordinary quota refusals per budget. A budget with no refusal has no count (it is left out of
// the JSON form); the members stand in the order the report lists the budgets.
struct QuotaBudgetRefusals {
  std::optional<std::uint64_t> peer;
  std::optional<std::uint64_t> untracked_tail;
  std::optional<std::uint64_t> node;
  std::optional<std::uint64_t> reserved;
  std::optional<std::uint64_t> cohort_sync;

  bool operator==(const QuotaBudgetRefusals&) const = default;
};

struct PeerQuotaObservation {
  bool process_local = true;  // always true
  // Peers whose writes are charged against the quota; 0 when no peer write was charged yet.
  std::uint64_t tracked_peers = 0;
  std::uint64_t slot_denials = 0;  // times a peer was denied a tracking slot; must stay 0
  QuotaBudgetRefusals refusals_by_budget;
  // Distinct keys refused in the current burst window. Hard-bounded: under a rotating flood it
  // is a lower bound.
  std::uint64_t refused_keys_in_window = 0;

  bool operator==(const PeerQuotaObservation&) const = default;
};

}  // namespace fenra::records
