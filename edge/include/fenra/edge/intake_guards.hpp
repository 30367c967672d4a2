#pragma once

// The bounded state the inbound intake keeps between envelopes: a keyed limiter of repeated
// warnings (LogThrottle), keyed admission budgets (KeyedBudget, three of which make the
// first-contact budget) and the replay cache of (signer, nonce) pairs. Each is bounded in the
// number of keys it remembers and guarded by its own mutex, held only for one decision.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fenra::edge {

// At most `per_window` warnings per key per window; remembers at most `capacity` keys, the one
// seen first forgotten first.
class LogThrottle {
 public:
  LogThrottle(std::chrono::nanoseconds window, std::uint64_t per_window, std::size_t capacity);

  struct Answer {
    bool suppress = false;
    // The key's warnings suppressed in its previous window (meaningful when not suppressed).
    std::uint64_t suppressed_prev = 0;
  };
  Answer allow_at(std::string_view key, std::chrono::steady_clock::time_point now);
  Answer allow(std::string_view key) { return allow_at(key, std::chrono::steady_clock::now()); }
  // Forgets every key, as a limiter made now would start.
  void clear();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    std::uint64_t through = 0;
    std::uint64_t suppressed = 0;
  };
  const std::chrono::nanoseconds window_;
  const std::uint64_t per_window_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  std::deque<std::string> first_seen_;              // guarded by mutex_
};

struct KeyedBudgetSettings {
  std::uint64_t run_limit = 0;   // passing checks allowed since the key was last quiet
  std::uint64_t quiet_secs = 0;  // this long without a passing check makes the key quiet
  std::optional<std::uint64_t> window_limit;  // passing checks per fixed window
  std::uint64_t window_secs = 0;
  std::size_t max_keys = 0;
};

class KeyedBudget {
 public:
  explicit KeyedBudget(KeyedBudgetSettings settings) : settings_(settings) {}

  enum class Answer : std::uint8_t {
    Admitted,
    RunLimit,     // the run count has reached its limit
    WindowLimit,  // the window count has reached its limit
    AtCapacity,   // sub-reason 3: the table holds its maximum of keys and could free none
  };
  // Spends one unit of `key` at `now_secs`. A refusal moves no count and no time. Not
  // thread-safe: the caller's lock guards the budget.
  Answer try_consume(std::string_view key, std::uint64_t now_secs);

 private:
  struct Entry {
    std::uint64_t run_count = 0;
    std::uint64_t last_pass = 0;
    std::uint64_t window_count = 0;
    std::uint64_t window_start = 0;
  };
  bool expired(const Entry& entry, std::uint64_t now_secs) const;

  KeyedBudgetSettings settings_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// (key bytes, 16-byte nonce) pairs seen within the window; at most `capacity`, the oldest
// evicted when full.
class ReplayCache {
 public:
  ReplayCache(std::chrono::seconds window, std::size_t capacity);
  // True when the pair was seen within the window; records nothing.
  bool contains(std::string_view key, const std::array<std::uint8_t, 16>& nonce,
                std::chrono::steady_clock::time_point now);
  // True when the pair was seen within the window; otherwise records it at `now`, in one step
  // under the lock, so of two copies racing here only one is new.
  bool check_and_insert(std::string_view key, const std::array<std::uint8_t, 16>& nonce,
                        std::chrono::steady_clock::time_point now);

 private:
  const std::chrono::seconds window_;
  const std::size_t capacity_;
  std::mutex mutex_;
  // Guarded by mutex_: arrival order (oldest first) and the held pairs with their time.
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> order_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> held_;

  // Drops the pairs older than the window; mutex_ held.
  void expire(std::chrono::steady_clock::time_point now);
};

}  // namespace fenra::edge
