#pragma once

// The limiter in front of every answer given by name: a short-term quota that resets after a
// quiet period, two optional sliding budgets, and an exponential backoff for keys that keep
// spending their quota, so that a node answering lookups cannot be harvested one name at a
// time. The table of keys is bounded; when it is full, idle keys are swept out and then a key of
// the source holding the most keys is evicted before a newcomer from a smaller source is
// refused, so one flooding source cannot lock everyone else out.
//
// Not thread-safe: the owner serializes calls with its own lock. A call never waits or fails.
// Instants are whole seconds; every sum and difference of instants saturates.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace fenra::edge::replication {

// How many keys each source holds now; the absent source counts as a source of its own. A
// source whose count falls to 0 is removed.
class SourceTally {
 public:
  using Source = std::optional<std::string>;
  void increase(const Source& source);
  void decrease(const Source& source);
  std::uint64_t count(const Source& source) const;
  std::uint64_t max() const;
  // The source other than `except` with the highest count; among equal counts the smallest
  // source, the absent one first. None when no other source holds a key.
  std::optional<Source> hoarder(const Source& except) const;

 private:
  std::map<Source, std::uint64_t> counts_;  // ordered: the absent source first, then by bytes
};

struct LookupLimiterConfig {
  bool window1_enabled = false;
  std::uint64_t window1_secs = 0;
  std::uint32_t window1_limit = 0;
  bool window2_enabled = false;
  std::uint64_t window2_secs = 0;
  std::uint32_t window2_limit = 0;
  bool backoff_enabled = false;
  std::uint64_t backoff_base_secs = 0;
  std::uint64_t backoff_cap_secs = 0;
  std::uint64_t quiet_secs = 0;
  std::uint32_t quota = 0;
  std::uint64_t pinned_quiet_secs = 0;
  std::uint32_t pinned_quota = 0;
  std::size_t max_keys = 0;
};

enum class LimitReason : std::uint8_t { quota_spent = 0, backing_off = 1, drain_ceiling = 2,
                                        at_capacity = 3 };
std::string_view limit_reason_word(LimitReason reason) noexcept;

// Allowed carries how many of the key's requests were refused since its last allowed one.
struct LimitAllowed {
  std::uint64_t suppressed = 0;
  bool operator==(const LimitAllowed&) const = default;
};
using LimitVerdict = std::variant<LimitAllowed, LimitReason>;

class LookupLimiter {
 public:
  explicit LookupLimiter(LookupLimiterConfig config) : config_(config) {}

  LimitVerdict check(const std::string& key, const std::optional<std::string>& source,
                     std::uint64_t now);

  // The owner's to decide: a pinned key uses the pinned quiet period and quota and is never
  // swept or evicted. False when the key is not held.
  bool pin(const std::string& key);

  std::size_t size() const { return keys_.size(); }
  bool holds(const std::string& key) const { return keys_.contains(key); }
  std::uint64_t dropped_refusals() const { return dropped_refusals_; }
  const LookupLimiterConfig& config() const { return config_; }

 private:
  struct Entry {
    std::optional<std::string> source;
    std::uint64_t last_allowed_at = 0;
    std::uint64_t backoff_started_at = 0;
    std::uint64_t refused = 0;
    std::uint32_t window1_count = 0;
    std::uint32_t window2_count = 0;
    std::uint64_t window1_start = 0;
    std::uint64_t window2_start = 0;
    std::uint32_t quota_count = 0;
    std::uint32_t backoff_exponent = 0;
    bool pinned = false;
  };
  std::uint64_t backoff_of(const Entry& e) const;
  std::uint64_t sweepable_at(const Entry& e) const;
  void sweep(std::uint64_t now);
  bool evict_for(const std::optional<std::string>& source);
  void drop(std::unordered_map<std::string, Entry>::iterator it);

  LookupLimiterConfig config_;
  std::unordered_map<std::string, Entry> keys_;
  SourceTally sources_;
  std::uint64_t dropped_refusals_ = 0;
  std::uint64_t next_sweep_at_ = UINT64_MAX;
};

}  // namespace fenra::edge::replication
