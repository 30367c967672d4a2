/*
 * Keeps envelopes in memory per destination, oldest first, until they are drained, expire or are
 * pushed out by newer ones. One mutex guards the queues and the running byte total, which has to
 * change with every entry added or removed. Both queue and drain drop expired entries before doing
 * their own work. A failure caught inside either marks the whole store broken, after which drain
 * throws.
 */
#include "fenra/edge/transport/store_and_forward.hpp"

#include <chrono>
#include <limits>

namespace fenra::edge::transport {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds an overflow without causing one, and the zero test keeps the division
  // valid.
  return (b != 0 && a > kMax / b) ? kMax : a * b;
}

}  // namespace

std::uint64_t wall_clock_ms() noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 counts as 0 instead of wrapping to a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

StoreAndForward::StoreAndForward(StoreAndForwardLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {}

// Needs a queue with at least one entry. The destination goes with its last entry, because
// eviction reads the front of each queue unchecked; the iterator is then invalid and callers must
// look it up again.
void StoreAndForward::drop_front(
    std::map<std::string, std::deque<QueuedEnvelope>, std::less<>>::iterator it) {
  total_bytes_ = saturating_sub(total_bytes_, it->second.front().envelope.size());
  it->second.pop_front();
  if (it->second.empty()) destinations_.erase(it);
}

// Runs with the mutex held by the caller. A lifetime of 0 means that entries never expire.
void StoreAndForward::expire_queued(std::uint64_t now_ms) {
  if (limits_.ttl_seconds == 0) return;
  // At 100'000 ms with a lifetime of 60 s the cutoff is 40'000: an entry from 39'999 goes, one
  // from 40'000 stays. A lifetime longer than the clock's value gives cutoff 0, and nothing
  // expires.
  const std::uint64_t cutoff = saturating_sub(now_ms, saturating_mul(limits_.ttl_seconds, 1000));
  std::uint64_t freed = 0;
  for (auto it = destinations_.begin(); it != destinations_.end();) {
    auto& entries = it->second;
    // The first entry inside the lifetime ends this destination's walk, even when an older
    // looking one (a clock stepped back) sits behind it.
    while (!entries.empty() && entries.front().queued_at_ms < cutoff) {
      freed += entries.front().envelope.size();
      entries.pop_front();
    }
    it = entries.empty() ? destinations_.erase(it) : std::next(it);
  }
  total_bytes_ = saturating_sub(total_bytes_, freed);
}

void StoreAndForward::queue(std::string_view destination, std::span<const std::uint8_t> envelope) {
  // Checked before anything is evicted, since an envelope that can never fit would otherwise empty
  // the whole store. One of exactly the budget is accepted.
  if (envelope.size() > limits_.max_total_bytes) {
    throw StoreAndForwardError(
        "envelope too large for store-and-forward: " + std::to_string(envelope.size()) +
        " bytes > total budget " + std::to_string(limits_.max_total_bytes));
  }
  std::lock_guard lock(mutex_);
  try {
    const std::uint64_t now = clock_();
    expire_queued(now);
    // Evicts across all destinations, not just the one being queued to. With a budget of 100, a
    // total of 90 and a new envelope of 30, the oldest entries go until at most 70 bytes remain.
    while (!destinations_.empty() && total_bytes_ + envelope.size() > limits_.max_total_bytes) {
      // The oldest entry of all; on a tie the destination that sorts first.
      auto oldest = destinations_.begin();
      for (auto it = destinations_.begin(); it != destinations_.end(); ++it)
        if (it->second.front().queued_at_ms < oldest->second.front().queued_at_ms) oldest = it;
      drop_front(oldest);
    }
    auto it = destinations_.find(destination);
    // A cap of 0 means no cap. At the cap the destination loses its own oldest entry and the new
    // one is still accepted.
    if (it != destinations_.end() && limits_.max_queued_per_destination != 0 &&
        it->second.size() >= limits_.max_queued_per_destination) {
      drop_front(it);
      // With a cap of 1 the drop has just removed the destination, so the old iterator cannot be
      // used.
      it = destinations_.find(destination);
    }
    if (it == destinations_.end())
      it = destinations_.emplace(std::string(destination), std::deque<QueuedEnvelope>{}).first;
    it->second.push_back({std::string(destination),
                          std::vector<std::uint8_t>(envelope.begin(), envelope.end()), now});
    total_bytes_ += envelope.size();
  } catch (...) {
    broken_ = true;
    throw;
  }
}

// Hands over up to `limit` entries, oldest first, and forgets them. An entry the caller queues
// again gets a new time and goes to the back. A limit of 0 returns nothing but still drops expired
// entries.
std::vector<QueuedEnvelope> StoreAndForward::drain(std::string_view destination,
                                                   std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  if (broken_)
    throw StoreAndForwardError(
        "store-and-forward queue lock poisoned: an earlier operation failed while holding it");
  std::vector<QueuedEnvelope> taken;
  try {
    expire_queued(clock_());
    const auto it = destinations_.find(destination);
    if (it == destinations_.end()) return taken;
    auto& entries = it->second;
    std::uint64_t sum = 0;
    while (taken.size() < limit && !entries.empty()) {
      // The size is read before the move, which takes the bytes out of the entry.
      sum += entries.front().envelope.size();
      taken.push_back(std::move(entries.front()));
      entries.pop_front();
    }
    total_bytes_ = saturating_sub(total_bytes_, sum);
    if (entries.empty()) destinations_.erase(it);
  } catch (...) {
    broken_ = true;
    throw;
  }
  return taken;
}

// Expires nothing, so entries past their lifetime still count until the next queue or drain. The
// same holds for the two totals below.
std::size_t StoreAndForward::pending_count(std::string_view destination) const {
  std::lock_guard lock(mutex_);
  const auto it = destinations_.find(destination);
  return it == destinations_.end() ? 0 : it->second.size();
}

std::uint64_t StoreAndForward::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

std::size_t StoreAndForward::destination_count() const {
  std::lock_guard lock(mutex_);
  return destinations_.size();
}

}  // namespace fenra::edge::transport
