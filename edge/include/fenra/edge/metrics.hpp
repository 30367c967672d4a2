#pragma once

// The edge's counters. Each table of counts by label sits behind its own reader-writer lock
// and each plain counter is atomic; clones of an edge share one EdgeMetrics, so every part
// counts into the same cells. A label never counted reads 0.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace fenra::edge {

class LabelCounts {
 public:
  void add(std::string_view label, std::uint64_t amount = 1);
  std::uint64_t get(std::string_view label) const;
  std::uint64_t sum() const;
  std::map<std::string, std::uint64_t, std::less<>> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;  // guarded by mutex_
};

struct EdgeMetrics {
  LabelCounts transport_bytes_in_total;   // by transport id
  LabelCounts envelopes_received_total;   // by message type wire name
  LabelCounts verify_failures_total;      // by verification error class word
  LabelCounts first_contact_outcomes;     // by outcome word
  LabelCounts envelopes_sent_total;       // by message type wire name
  LabelCounts transport_bytes_out_total;  // by transport id
  LabelCounts send_failures_total;        // by "<transport id>:<failure text>"
  LabelCounts stage_nanos_total;          // stage timings by stage label, in nanoseconds
  LabelCounts stage_count_total;          // the number of timings added under each label
  // Envelopes dropped by the trust short-circuit.
  std::atomic<std::uint64_t> trust_short_circuit_drops{0};
};

}  // namespace fenra::edge
