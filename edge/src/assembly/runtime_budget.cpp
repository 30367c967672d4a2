// The edge's runtime thread budget from the environment.

#include "fenra/edge/assembly/runtime_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"

namespace fenra::edge::assembly {

namespace log = base::log;

namespace {

// Advances by the length of each decoded character and stops at the first malformed one. Empty
// text passes.
bool well_formed_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const base::Utf8Char c = base::utf8_char_at(text, at);
    if (!c.well_formed) return false;
    at += c.length;
  }
  return true;
}

}  // namespace

// Unset, badly encoded and blank values give no count and no warning; other text that is not a
// whole number in range is logged as well. " +8 " gives 8, while "8k", "-1" and 2^64 are refused.
// Zero is a valid count here, and the caller decides what to do with it.
std::optional<std::uint64_t> count_of(const char* name, const char* raw) {
  if (raw == nullptr) return std::nullopt;
  const std::string_view value(raw);
  // Returning here also keeps malformed bytes out of the warning below, which logs the raw value.
  if (!well_formed_utf8(value)) return std::nullopt;
  std::string_view text = base::trim_unicode_white(value);
  if (text.empty()) return std::nullopt;
  // from_chars accepts no plus sign, so one is dropped. A lone "+" becomes empty after the blank
  // test above and is caught by the empty test below, with a warning.
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t count = 0;
  const char* end = text.data() + text.size();
  // from_chars takes a leading '-' for unsigned types as an error, and so a second sign too.
  const auto [stop, ec] = std::from_chars(text.data(), end, count);
  // The end test catches trailing text: for "8k" the parse succeeds with 8 but stops at the "k".
  if (text.empty() || ec != std::errc() || stop != end) {
    log::warn(kRuntimeBudgetTarget,
              "runtime budget: value is not a non-negative integer; ignoring it and using the "
              "built-in default",
              {{"env", std::string_view(name)}, {"value", value}});
    return std::nullopt;
  }
  return count;
}

std::optional<std::uint64_t> env_count(const char* name) {
  return count_of(name, std::getenv(name));
}

// Takes the variables' texts as arguments, so the limits can be exercised without touching the
// environment. A null text selects the default.
RuntimeBudget runtime_budget(unsigned default_workers, const char* workers_text,
                             const char* max_blocking_text) {
  RuntimeBudget budget;
  std::uint64_t workers = count_of(kRuntimeWorkersVariable, workers_text).value_or(default_workers);
  // Tested after the default is filled in, so a default_workers of 0 is raised to 1 just like a
  // configured zero.
  if (workers == 0) {
    log::warn(kRuntimeBudgetTarget,
              "runtime budget: a worker count of zero cannot start the runtime; raising it to 1",
              {{"requested", std::uint64_t{0}},
               {"using", std::uint64_t{1}},
               {"env", std::string_view(kRuntimeWorkersVariable)}});
    workers = 1;
  }
  // A count beyond the worker type's range is its largest value, never the count cut to its
  // low bits (2^32 + 1 would start one thread).
  budget.worker_threads =
      static_cast<unsigned>(std::min<std::uint64_t>(workers, std::numeric_limits<unsigned>::max()));
  std::uint64_t blocking = count_of(kRuntimeMaxBlockingVariable, max_blocking_text)
                               .value_or(kDefaultMaxBlockingThreads);
  // Only a lower bound is applied: a larger request is kept, and the default passes through the
  // same test.
  if (blocking < kMinMaxBlockingThreads) {
    log::warn(kRuntimeBudgetTarget,
              "runtime budget: blocking-pool floor enforced; the persistence engine's connection "
              "waiters and the foreign-function blocking replacements share this pool, and "
              "starving it stalls the runtime rather than slowing it",
              {{"requested", blocking},
               {"using", std::uint64_t{kMinMaxBlockingThreads}},
               {"env", std::string_view(kRuntimeMaxBlockingVariable)}});
    blocking = kMinMaxBlockingThreads;
  }
  budget.max_blocking_threads = static_cast<std::size_t>(blocking);
  return budget;
}

RuntimeBudget runtime_budget(unsigned default_workers) {
  return runtime_budget(default_workers, std::getenv(kRuntimeWorkersVariable),
                        std::getenv(kRuntimeMaxBlockingVariable));
}

}  // namespace fenra::edge::assembly
