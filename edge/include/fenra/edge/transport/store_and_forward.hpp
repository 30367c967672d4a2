#pragma once

// The store-and-forward queue: byte-exact signed envelopes parked, per destination and oldest
// first, while no transport can reach their destination, until the destination is drained.
// Memory only. Bounded three ways: a lifetime per entry, a count per destination and a byte
// budget over all destinations; every queue and drain first sweeps out entries past their
// lifetime, in every destination.
//
// Threads: any. One mutex guards all state, so a sweep, the taking of entries and the byte
// accounting are one change as other callers see it; two drains never return the same entry.
// An operation that fails while holding the mutex (memory exhausted mid-change) leaves the queue
// marked broken, and every later drain refuses rather than hand out entries of a state that may
// be half changed.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::edge::transport {

class StoreAndForwardError : public base::Error {
 public:
  using base::Error::Error;
};

struct QueuedEnvelope {
  std::string destination;
  std::vector<std::uint8_t> envelope;  // exactly the bytes queued
  std::uint64_t queued_at_ms = 0;      // wall clock, 0 before the epoch
  bool operator==(const QueuedEnvelope&) const = default;
};

struct StoreAndForwardLimits {
  std::uint64_t max_total_bytes = 64ull * 1024 * 1024;
  std::uint64_t ttl_seconds = 7ull * 24 * 3600;    // 0: entries never expire
  std::uint32_t max_queued_per_destination = 256;  // 0: no limit
};

// Wall-clock milliseconds since the epoch: 0 before it, the largest value past 64 bits.
std::uint64_t wall_clock_ms() noexcept;

class StoreAndForward {
 public:
  using Clock = std::function<std::uint64_t()>;

  explicit StoreAndForward(StoreAndForwardLimits limits = {}, Clock clock = wall_clock_ms);

  // Parks a copy of the envelope at the back of the destination's queue, making room first:
  // the oldest entries of all destinations go while the budget would be exceeded, then the
  // destination's oldest when it holds its most. An envelope longer than the whole budget is
  // refused: "envelope too large for store-and-forward: {} bytes > total budget {}".
  void queue(std::string_view destination, std::span<const std::uint8_t> envelope);

  // Takes up to `limit` entries of the destination, oldest first; they are gone from the queue
  // whatever the caller does with them. Throws StoreAndForwardError when the queue is broken.
  std::vector<QueuedEnvelope> drain(std::string_view destination, std::uint32_t limit);

  // Entries queued for the destination; no sweep, so expired entries count until the next
  // queue or drain.
  std::size_t pending_count(std::string_view destination) const;

  std::uint64_t total_bytes() const;
  std::size_t destination_count() const;

 private:
  // Drops, per destination and from the front, entries queued before now - ttl. Mutex held.
  void expire_queued(std::uint64_t now_ms);
  void drop_front(std::map<std::string, std::deque<QueuedEnvelope>, std::less<>>::iterator it);

  const StoreAndForwardLimits limits_;
  const Clock clock_;
  mutable std::mutex mutex_;
  // Guarded by mutex_. No destination maps to an empty queue.
  std::map<std::string, std::deque<QueuedEnvelope>, std::less<>> destinations_;
  std::uint64_t total_bytes_ = 0;  // guarded by mutex_
  bool broken_ = false;            // guarded by mutex_
};

}  // namespace fenra::edge::transport
