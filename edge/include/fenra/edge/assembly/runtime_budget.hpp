#pragma once

// The thread budget of a runtime the edge builds for itself (its transport runtime): how many
// worker threads it runs and how far its blocking pool may grow. The operator sets both for
// the whole process through the environment; the caller gives the worker count it wants when
// the environment is silent.

#include <cstddef>

namespace fenra::edge::assembly {

inline constexpr const char* kRuntimeWorkersVariable = "FENRA_RUNTIME_WORKERS";
inline constexpr const char* kRuntimeMaxBlockingVariable = "FENRA_RUNTIME_MAX_BLOCKING_THREADS";
inline constexpr std::size_t kDefaultMaxBlockingThreads = 32;
inline constexpr std::size_t kMinMaxBlockingThreads = 16;

struct RuntimeBudget {
  unsigned worker_threads = 0;
  std::size_t max_blocking_threads = 0;
};

// Workers: the count FENRA_RUNTIME_WORKERS gives, else `default_workers`, and at least 1.
// Blocking threads: the count FENRA_RUNTIME_MAX_BLOCKING_THREADS gives, else 32, and at least
// 16. A variable counts as set only when its whole text is a decimal count (ASCII digits, no
// sign or blanks, within 64 bits); any other text is taken as unset. Reads the environment on
// every call.
RuntimeBudget runtime_budget(unsigned default_workers);

// The same rule over the two texts as read (null: the variable is unset).
RuntimeBudget runtime_budget(unsigned default_workers, const char* workers_text,
                             const char* max_blocking_text);

}  // namespace fenra::edge::assembly
