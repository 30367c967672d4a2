#pragma once

// The thread budget of a runtime the edge builds for itself (its transport runtime): how many
// worker threads it runs and how far its blocking pool may grow. The operator sets both for
// the whole process through the environment; the caller gives the worker count it wants when
// the environment is silent. Values that cannot work are corrected and the correction logged:
// the blocking pool also carries the engine's connection waiters and the blocking stand-ins of
// the foreign-function entry points, and a pool that is too small stalls the runtime.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fenra::edge::assembly {

inline constexpr const char* kRuntimeWorkersVariable = "FENRA_RUNTIME_WORKERS";
inline constexpr const char* kRuntimeMaxBlockingVariable = "FENRA_RUNTIME_MAX_BLOCKING_THREADS";
inline constexpr std::size_t kDefaultMaxBlockingThreads = 32;
inline constexpr std::size_t kMinMaxBlockingThreads = 16;
inline constexpr std::string_view kRuntimeBudgetTarget = "fenra_edge::runtime_budget";

struct RuntimeBudget {
  unsigned worker_threads = 0;
  std::size_t max_blocking_threads = 0;
};

// One variable's value read as a count: none when it is unset, not UTF-8, or blank after
// trimming Unicode white space (silently), or when the trimmed text is not an optional "+"
// followed by decimal digits that fit 64 bits (with a WARN naming the variable and its value).
std::optional<std::uint64_t> env_count(const char* name);
// The same reading over a value already taken (null: unset).
std::optional<std::uint64_t> count_of(const char* name, const char* raw);

// Workers: env_count of FENRA_RUNTIME_WORKERS, else `default_workers`; 0 is raised to 1.
// Blocking threads: env_count of FENRA_RUNTIME_MAX_BLOCKING_THREADS, else 32; below 16 is
// raised to 16. Each raise logs a WARN. Reads the environment on every call.
RuntimeBudget runtime_budget(unsigned default_workers);

// The same rule over the two values as read (null: the variable is unset).
RuntimeBudget runtime_budget(unsigned default_workers, const char* workers_text,
                             const char* max_blocking_text);

}  // namespace fenra::edge::assembly
