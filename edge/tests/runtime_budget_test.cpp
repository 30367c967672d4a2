// The edge's runtime thread budget: the two environment counts, their defaults and floors.

#include "fenra/edge/assembly/runtime_budget.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace fenra::edge::assembly {
namespace {

TEST(RuntimeBudget, CountsDefaultsAndFloors) {
  const struct {
    unsigned default_workers;
    const char* workers;
    const char* blocking;
    unsigned want_workers;
    std::size_t want_blocking;
  } cases[] = {
      {2, nullptr, nullptr, 2, 32},
      {2, "0", nullptr, 1, 32},  // a set zero is floored, not taken as unset
      {2, "5", nullptr, 5, 32},
      {2, "1", "16", 1, 16},
      {2, nullptr, "3", 2, 16},
      {2, nullptr, "0", 2, 16},
      {2, nullptr, "600", 2, 600},
      {0, nullptr, nullptr, 1, 32},  // the floor holds for the caller's default too
      {7, nullptr, nullptr, 7, 32},
      // Texts that are not a whole decimal count are unset: the defaults apply.
      {2, "", "", 2, 32},
      {2, "many", "lots", 2, 32},
      {2, "4x", "20 ", 2, 32},
      {2, " 4", "+20", 2, 32},
      {2, "-1", "-20", 2, 32},
      {2, "99999999999999999999", "99999999999999999999", 2, 32},  // beyond 64 bits
      // Within 64 bits but beyond the worker count's type: the largest count it holds, never
      // the count cut to its low bits (2^32 + 1 would be 1).
      {2, "4294967297", nullptr, 4294967295u, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("workers=") + (c.workers ? c.workers : "(unset)") +
                 " blocking=" + (c.blocking ? c.blocking : "(unset)"));
    const RuntimeBudget budget = runtime_budget(c.default_workers, c.workers, c.blocking);
    EXPECT_EQ(budget.worker_threads, c.want_workers);
    EXPECT_EQ(budget.max_blocking_threads, c.want_blocking);
  }
}

// Sets or unsets one variable for the scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RuntimeBudget, ReadsTheEnvironmentOnEveryCall) {
  {
    ScopedEnv workers(kRuntimeWorkersVariable, "3");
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
