#pragma once

// Repeat folding: events that differ only in ids and small counts share a key; the first three
// of a key pass, the rest are held back and reported as one summary when the table is flushed.
// Not thread-safe by itself: the subscriber guards its one table with a mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenra/base/log.hpp"

namespace fenra::server::loops::log_dedup {

inline constexpr std::string_view kDedupTarget = "fenra_server::log_dedup";
inline constexpr std::size_t kMaxFoldKeys = 4096;
inline constexpr std::uint64_t kPassesPerKey = 3;

// The message with its id-like runs replaced: "<n>" for 1-3 digits, "<id>" for long hex runs
// and long mixed runs that hold a digit; every other character unchanged.
std::string normalize_message(std::string_view message);

std::uint64_t fold_key(base::log::Level level, std::string_view target, std::string_view message);

struct FoldSummary {
  base::log::Level level;
  std::string target;
  std::string sample;
  std::uint64_t total = 0;
  std::uint64_t suppressed = 0;
  std::uint64_t window_secs = 0;
};

class FoldTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether the event is written now. Events of the dedup target itself and those that carry a
  // diagnostic marker are never folded.
  bool admit(base::log::Level level, std::string_view target, std::string_view message,
             Clock::time_point now);
  // Empties the table; one summary per key that held events back.
  std::vector<FoldSummary> drain(Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    base::log::Level level;
    std::string target;
    std::string message;
    Clock::time_point first_seen;
    std::uint64_t count = 0;
    std::uint64_t suppressed = 0;
  };
  std::unordered_map<std::uint64_t, Entry> entries_;
};

// The summary's message: "event repeated {total} times in past {secs}s ({suppressed} suppressed)".
std::string summary_message(const FoldSummary& summary);

}  // namespace fenra::server::loops::log_dedup
