#pragma once

// The carriage and receive halves of the operator view, read from one snapshot of the edge's
// replication counters: a standing token that keeps apart the three meanings a zero can have
// (could not read, never exercised, exercised and quiet), its band, its note and the counters
// behind it. Pure; the counters are process-local and cumulative since the process started.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::server::node::node_state {

// The members of the edge's counter snapshot the two halves read. Maps are keyed by the
// vocabulary words (record kinds, round outcomes, withhold reasons, refusal tokens).
struct CarriageSnapshot {
  struct RecentWithhold {
    std::string reason;
    std::string peer_key_id;
    std::string detail;
  };
  std::map<std::string, std::uint64_t> withholds_by_reason;
  std::vector<RecentWithhold> recent_withholds;  // newest last, at most 64
  std::map<std::string, std::uint64_t> replication_envelopes_served_total;
  std::map<std::string, std::uint64_t> replication_round_outcomes_total;
  std::uint64_t replication_inbound_backpressure_drops = 0;
  std::map<std::string, std::uint64_t> replication_applied_total;
  std::map<std::string, std::uint64_t> replication_duplicate_total;
  std::map<std::string, std::uint64_t> apply_refusals_by_kind;
  std::map<std::string, std::uint64_t> key_apply_refusals_by_reason;
};

// "policy", "fault" or "integrity" for a known withhold reason; none for an unknown word.
std::optional<std::string> withhold_class_of(std::string_view reason);

// The `carriage` object of the view; no snapshot reads `unreadable`.
base::json::Value build_carriage_reading(const std::optional<CarriageSnapshot>& snapshot);
// 0 unreadable, 1 not_exercised, 2 idle, 3 converged, 4 applying, 5 refusing.
int receive_standing(const std::optional<CarriageSnapshot>& snapshot);
// The `receive` object of the view.
base::json::Value build_receive_reading(const std::optional<CarriageSnapshot>& snapshot);

}  // namespace fenra::server::node::node_state
