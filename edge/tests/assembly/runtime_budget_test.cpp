// The edge's runtime thread budget: the two environment counts, their defaults, floors and the
// warnings that say a value was ignored or raised.

#include "fenra/edge/assembly/runtime_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/testing/scoped_env.hpp"

namespace fenra::edge::assembly {
namespace {

namespace log = base::log;

constexpr const char* kIgnored =
    "runtime budget: value is not a non-negative integer; ignoring it and using the built-in "
    "default";

// The WARN events of the budget's target, as "message|field=value,...".
std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const log::Event& e : capture.events()) {
    if (e.level != log::Level::kWarn || e.target != kRuntimeBudgetTarget) continue;
    std::string line = e.message + "|";
    for (const log::EventField& f : e.fields) line += f.name + "=" + f.value.value_or("") + ",";
    out.push_back(line);
  }
  return out;
}

TEST(RuntimeBudget, CountsDefaultsFloorsAndTheirWarnings) {
  const std::string ignored_workers = std::string(kIgnored) + "|env=FENRA_RUNTIME_WORKERS,value=";
  const std::string ignored_blocking =
      std::string(kIgnored) + "|env=FENRA_RUNTIME_MAX_BLOCKING_THREADS,value=";
  const std::string zero_workers =
      "runtime budget: a worker count of zero cannot start the runtime; raising it to 1|"
      "requested=0,using=1,env=FENRA_RUNTIME_WORKERS,";
  const auto floor = [](const char* requested) {
    return std::string(
               "runtime budget: blocking-pool floor enforced; the persistence engine's connection "
               "waiters and the foreign-function blocking replacements share this pool, and "
               "starving it stalls the runtime rather than slowing it|requested=") +
           requested + ",using=16,env=FENRA_RUNTIME_MAX_BLOCKING_THREADS,";
  };
  const struct {
    unsigned default_workers;
    const char* workers;
    const char* blocking;
    unsigned want_workers;
    std::size_t want_blocking;
    std::vector<std::string> want_warnings;
  } cases[] = {
      {2, nullptr, nullptr, 2, 32, {}},
      {7, nullptr, nullptr, 7, 32, {}},
      {2, "5", "40", 5, 40, {}},
      // Unicode white space at either end is trimmed, a leading "+" taken.
      {2, " 8 ", "\t20\n", 8, 20, {}},
      {2, "+8", "+17", 8, 17, {}},
      {2, "\xe2\x80\x83" "9\xc2\xa0", nullptr, 9, 32, {}},  // EM SPACE, NO-BREAK SPACE
      // Empty (or blank) is unset, silently.
      {2, "", "  ", 2, 32, {}},
      // Not a count: the default, with a warning naming the variable and the raw value.
      {2, "-1", nullptr, 2, 32, {ignored_workers + "-1,"}},
      {2, "8x", nullptr, 2, 32, {ignored_workers + "8x,"}},
      {2, "+", "-", 2, 32, {ignored_workers + "+,", ignored_blocking + "-,"}},
      {2, "++8", "8 8", 2, 32, {ignored_workers + "++8,", ignored_blocking + "8 8,"}},
      {2, "99999999999999999999", nullptr, 2, 32, {ignored_workers + "99999999999999999999,"}},
      // Not UTF-8: unset.
      {2, "\xff" "4", nullptr, 2, 32, {}},
      // Values that cannot work are raised.
      {2, "0", nullptr, 1, 32, {zero_workers}},
      {0, nullptr, nullptr, 1, 32, {zero_workers}},
      {2, nullptr, "4", 2, 16, {floor("4")}},
      {2, nullptr, "0", 2, 16, {floor("0")}},
      {2, nullptr, "16", 2, 16, {}},
      {2, nullptr, "600", 2, 600, {}},
      // Beyond the worker type's range: its largest value, never the count cut to its low bits.
      {2, "4294967297", nullptr, 4294967295u, 32, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("workers=") + (c.workers ? c.workers : "(unset)") +
                 " blocking=" + (c.blocking ? c.blocking : "(unset)"));
    log::Capture capture;
    const RuntimeBudget budget = runtime_budget(c.default_workers, c.workers, c.blocking);
    EXPECT_EQ(budget.worker_threads, c.want_workers);
    EXPECT_EQ(budget.max_blocking_threads, c.want_blocking);
    EXPECT_EQ(warnings(capture), c.want_warnings);
  }
}

using fenra::test_support::ScopedEnv;

TEST(RuntimeBudget, ReadsTheEnvironmentOnEveryCall) {
  {
    ScopedEnv workers(kRuntimeWorkersVariable, " 3");
    ScopedEnv blocking(kRuntimeMaxBlockingVariable, "40");
    const RuntimeBudget budget = runtime_budget(2);
    EXPECT_EQ(budget.worker_threads, 3u);
    EXPECT_EQ(budget.max_blocking_threads, 40u);
  }
  ScopedEnv workers(kRuntimeWorkersVariable, nullptr);
  ScopedEnv blocking(kRuntimeMaxBlockingVariable, nullptr);
  const RuntimeBudget budget = runtime_budget(2);
  EXPECT_EQ(budget.worker_threads, 2u);
  EXPECT_EQ(budget.max_blocking_threads, 32u);
}

}  // namespace
}  // namespace fenra::edge::assembly
