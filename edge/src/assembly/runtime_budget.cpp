// The edge's runtime thread budget from the environment.

#include "fenra/edge/assembly/runtime_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace fenra::edge::assembly {

namespace {

// A decimal count that fills the whole text; none for an absent, empty, signed, padded or
// overflowing one.
std::optional<std::uint64_t> count_of(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  std::uint64_t value = 0;
  const auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

RuntimeBudget runtime_budget(unsigned default_workers, const char* workers_text,
                             const char* max_blocking_text) {
  RuntimeBudget budget;
  const std::uint64_t workers = count_of(workers_text).value_or(default_workers);
  budget.worker_threads = static_cast<unsigned>(std::clamp<std::uint64_t>(
      workers, 1, std::numeric_limits<unsigned>::max()));
  const std::uint64_t blocking = count_of(max_blocking_text).value_or(kDefaultMaxBlockingThreads);
  budget.max_blocking_threads = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      blocking, kMinMaxBlockingThreads, std::numeric_limits<std::size_t>::max()));
  return budget;
}

RuntimeBudget runtime_budget(unsigned default_workers) {
  return runtime_budget(default_workers, std::getenv(kRuntimeWorkersVariable),
                        std::getenv(kRuntimeMaxBlockingVariable));
}

}  // namespace fenra::edge::assembly
