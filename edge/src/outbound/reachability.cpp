/*
 * Remembers recent send attempts per peer and medium and turns them into success counts over a
 * sliding time window. Recording takes the lock exclusively and trims old entries; the queries
 * share it and recompute their summaries from the stored attempts each time, so the results move
 * with the instant passed in.
 */
#include "fenra/edge/outbound/reachability.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace fenra::edge::outbound {

// No attempts gives no value rather than 0, so an untried medium can be told from one that has
// failed every time.
std::optional<double> PeerReachability::ratio() const {
  if (attempts == 0) return std::nullopt;
  return static_cast<double>(successes) / static_cast<double>(attempts);
}

ReachabilityTracker::ReachabilityTracker(std::uint64_t window_seconds)
    : window_seconds_(std::min(window_seconds, kMaxWindowSeconds)) {}

// Worked in 128 bits so that turning a long window into nanoseconds does not overflow.
__int128 ReachabilityTracker::cutoff_nanos(base::Instant now) const {
  return now.unix_nanos() - static_cast<__int128>(window_seconds_) * 1'000'000'000;
}

void ReachabilityTracker::record_reachability_attempt(std::string_view peer_key_id,
                                                      std::string_view medium,
                                                      ReachabilityOutcome outcome,
                                                      base::Instant now) {
  std::unique_lock lock(mutex_);
  Key key{std::string(peer_key_id), std::string(medium)};
  auto found = history_.find(key);
  // The first attempt for a pair creates its ring.
  if (found == history_.end()) found = history_.emplace(std::move(key), Ring{}).first;
  Ring& ring = found->second;
  // An attempt exactly at the cutoff stays.
  const __int128 cutoff = cutoff_nanos(now);
  while (!ring.empty() && ring.front().at.unix_nanos() < cutoff) ring.pop_front();
  while (ring.size() >= kRingCapacity) ring.pop_front();
  // Trimming left the ring below capacity, so this push cannot take it past the limit.
  ring.push_back({std::move(outcome), now});
}

// Takes no lock itself; the caller must hold mutex_ while the ring is read.
PeerReachability ReachabilityTracker::summarize(const Ring& ring, const Key& key,
                                                base::Instant now) const {
  PeerReachability summary;
  summary.peer_key_id = key.first;
  summary.medium = key.second;
  summary.window_seconds = window_seconds_;
  const auto cutoff = cutoff_nanos(now);
  std::optional<base::Instant> last_failure_at;
  for (const Attempt& attempt : ring) {
    // Rings are trimmed only when something is recorded, so a quiet peer may still hold expired
    // attempts. They are skipped here, not removed, since readers only share the lock.
    if (attempt.at.unix_nanos() < cutoff) continue;
    if (summary.attempts != std::numeric_limits<std::uint64_t>::max()) ++summary.attempts;
    if (!summary.last_attempt_at || attempt.at > *summary.last_attempt_at) {
      summary.last_attempt_at = attempt.at;
    }
    if (attempt.outcome.is_success()) {
      if (summary.successes != std::numeric_limits<std::uint64_t>::max()) ++summary.successes;
      if (!summary.last_success_at || attempt.at > *summary.last_success_at) {
        summary.last_success_at = attempt.at;
      }
    } else if (!last_failure_at || attempt.at > *last_failure_at) {
      // Of two failures at one instant, the one met first in ring order stays.
      last_failure_at = attempt.at;
      // The latest failure's reason stays even if a success followed it.
      summary.last_failure_reason = attempt.outcome.reason;
    }
  }
  return summary;
}

std::vector<PeerReachability> ReachabilityTracker::peer_reachability(std::string_view peer_key_id,
                                                                     base::Instant now) const {
  std::shared_lock lock(mutex_);
  std::vector<PeerReachability> out;
  // An empty medium sorts before any other, so the search lands on the peer's first entry and the
  // scan ends when the peer changes. A medium whose attempts have all expired is still listed,
  // with zero attempts.
  for (auto it = history_.lower_bound(Key{std::string(peer_key_id), std::string()});
       it != history_.end() && it->first.first == peer_key_id; ++it) {
    out.push_back(summarize(it->second, it->first, now));
  }
  return out;
}

// One lock and one instant cover all the summaries, so they describe the same moment.
std::vector<PeerReachability> ReachabilityTracker::snapshot(base::Instant now) const {
  std::shared_lock lock(mutex_);
  std::vector<PeerReachability> out;
  out.reserve(history_.size());
  for (const auto& [key, ring] : history_) out.push_back(summarize(ring, key, now));
  return out;
}

// Sees only the window: a success older than that gives no value. The lock is taken inside
// peer_reachability, so this must not be called with it held.
std::optional<base::Instant> ReachabilityTracker::last_success_at(
    std::string_view peer_key_id) const {
  std::optional<base::Instant> latest;
  for (const PeerReachability& summary : peer_reachability(peer_key_id, base::Instant::now())) {
    if (summary.last_success_at && (!latest || *summary.last_success_at > *latest)) {
      latest = summary.last_success_at;
    }
  }
  return latest;
}

}  // namespace fenra::edge::outbound
