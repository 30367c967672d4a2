#pragma once

// One boolean admission verdict per key id, remembered for a minute: the cache each store
// backend keeps for all the admissions on it, so that a verdict the gate computed from the
// directory is not computed again for every row of the same key.
//
// An entry is fresh while younger than 60 seconds on the monotonic clock (an entry stored at a
// later reading than the current one counts as fresh); a stale entry answers nothing but stays
// in place until a put finds the map full. The map holds at most 8192 entries: a put into a full
// map first sweeps out every stale entry and, if the map is still full, stores nothing.
//
// Threads: any. One mutex guards the map for the whole of each get and put and for nothing else;
// an exception inside either (an allocation, a clock that fails) releases it with the map as it
// was, so the cache goes on working for every other thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fenra::federation::admission {

class AdmissionVerdictCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The monotonic clock the cache reads; a test passes one it drives.
  using ClockSource = std::function<Clock::time_point()>;

  static constexpr std::size_t kCapacity = 8192;
  static constexpr std::chrono::seconds kFreshness{60};

  explicit AdmissionVerdictCache(ClockSource clock = nullptr);

  std::optional<bool> get(std::string_view key_id) const;
  void put(std::string_view key_id, bool verdict);

  std::size_t size() const;

 private:
  struct Entry {
    bool verdict = false;
    Clock::time_point stored_at;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  Clock::time_point now() const { return clock_ ? clock_() : coarse_now(); }
  // The monotonic clock at the kernel tick's resolution (a few milliseconds, nothing beside a
  // minute's freshness), read without the cost of the precise clock: a hit is a few dozen
  // nanoseconds, and under contention that cost is most of it.
  static Clock::time_point coarse_now() noexcept;
  static bool fresh(const Entry& entry, Clock::time_point now) {
    return now - entry.stored_at < kFreshness;
  }

  const ClockSource clock_;
  // On a cache line of its own: the clock is read outside the lock, and a line that the lock
  // keeps busy would make every reading a miss.
  alignas(64) mutable std::mutex mutex_;  // guards entries_
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace fenra::federation::admission
