#pragma once

// The edge's in-memory history of attempts to reach each peer over each transport medium:
// sends delivered or failed, requests answered or not, envelopes heard. It answers how reliable
// a peer has been on a medium over a rolling window, when the peer was last reached and what
// its latest failure said. Never persisted; it starts empty with every edge.
//
// Threads: one reader-writer lock over the whole history; recording holds it exclusively (one
// map insertion at most, pruning from the oldest end, one append), summaries hold it shared.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::edge::outbound {

// One attempt's outcome: a numbered kind chosen by the recorder. Kinds 1 and 3 are failures
// and carry a reason; every other kind is a success.
struct ReachabilityOutcome {
  std::uint8_t kind = 0;
  std::string reason;  // failures only

  static ReachabilityOutcome success(std::uint8_t kind = 0) { return {kind, {}}; }
  static ReachabilityOutcome failure(std::string reason, std::uint8_t kind = 1) {
    return {kind, std::move(reason)};
  }
  bool is_success() const noexcept { return kind != 1 && kind != 3; }
};

// The summary of one (peer, medium) pair over the window.
struct PeerReachability {
  std::string peer_key_id;
  std::string medium;
  std::uint64_t window_seconds = 0;
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
  std::optional<base::Instant> last_attempt_at;
  std::optional<base::Instant> last_success_at;
  std::optional<std::string> last_failure_reason;

  // successes / attempts; none when nothing was measured in the window (which is not 0).
  std::optional<double> ratio() const;
};

class ReachabilityTracker {
 public:
  static constexpr std::size_t kRingCapacity = 10000;
  // The largest window: its nanoseconds must fit a signed 64-bit number.
  static constexpr std::uint64_t kMaxWindowSeconds = 9223372036854775ULL;

  // A window above the largest is held at the largest.
  explicit ReachabilityTracker(std::uint64_t window_seconds);

  std::uint64_t window_seconds() const noexcept { return window_seconds_; }

  void record_reachability_attempt(std::string_view peer_key_id, std::string_view medium,
                                   ReachabilityOutcome outcome, base::Instant now);
  void record_reachability_attempt(std::string_view peer_key_id, std::string_view medium,
                                   ReachabilityOutcome outcome) {
    record_reachability_attempt(peer_key_id, medium, std::move(outcome), base::Instant::now());
  }

  // Every medium of one peer, summarized at `now`, in medium name order.
  std::vector<PeerReachability> peer_reachability(std::string_view peer_key_id,
                                                  base::Instant now) const;
  // Every (peer, medium) pair, summarized at `now`.
  std::vector<PeerReachability> snapshot(base::Instant now) const;
  // The latest success of the peer in the window over all its media, at the current time.
  std::optional<base::Instant> last_success_at(std::string_view peer_key_id) const;

 private:
  struct Attempt {
    ReachabilityOutcome outcome;
    base::Instant at;
  };
  using Ring = std::deque<Attempt>;
  using Key = std::pair<std::string, std::string>;  // (peer key id, medium)

  // Attempts older than this (nanoseconds since the epoch) are outside the window at `now`.
  // Wide enough for any window and instant, so it never wraps.
  __int128 cutoff_nanos(base::Instant now) const;
  PeerReachability summarize(const Ring& ring, const Key& key, base::Instant now) const;

  const std::uint64_t window_seconds_;
  mutable std::shared_mutex mutex_;
  std::map<Key, Ring, std::less<>> history_;  // guarded by mutex_; rings are never removed
};

}  // namespace fenra::edge::outbound
