// The replication configuration a construction resolves from the cache variables and the
// cache_mode, cache_ttl_seconds and max_cache_bytes arguments, and the refusals of bad
// arguments.

#include "fenra/engine/cache_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"

namespace fenra::engine {
namespace {

// Drives resolve_replication_config with tables of environment settings and construction
// arguments, comparing either the whole configuration or the refusal's kind and text. The state
// the rows share is the process environment, so the fixture unsets these names around each test
// and the first test does so again before each row. config_of and with_interval build the expected
// values; the resolver alone is given the EngineConfig. A variable the resolver starts to read has
// to be added here, or its value would leak between rows.
constexpr const char* kVariables[] = {"FENRA_PERSIST_CACHE_MODE", "FENRA_PERSIST_CACHE_BYTES",
                                      "FENRA_PERSIST_CACHE_TTL_SECONDS"};

class CacheSettingsTest : public ::testing::Test {
 protected:
  // Clearing before the test as well as after keeps a value exported in the invoking shell from
  // changing an expected result.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVariables) ::unsetenv(v);
  }
};

// Two doubles and then two integers are passed by position, so swapped arguments still compile.
// The budget comes last here although it is assigned first.
ReplicationConfig config_of(double utilization, double half_life, std::uint64_t interval,
                            std::uint64_t budget) {
  ReplicationConfig c;
  c.storage_budget_bytes = budget;
  c.steady_state_utilization = utilization;
  c.half_life_days = half_life;
  c.sweep_interval_seconds = interval;
  return c;
}

TEST_F(CacheSettingsTest, EnvironmentAndArgumentsResolveToTheModeProfiles) {
  const ReplicationConfig unbounded = config_of(0.92, 30.0, 60, kUnboundedStorageBudget);
  const ReplicationConfig server = config_of(0.92, 90.0, 300, kUnboundedStorageBudget);
  // The proxy budget is 100 * 1024 * 1024 = 104857600 bytes, and its interval of 30 is also the
  // ceiling that the ttl rows run into.
  const ReplicationConfig proxy = config_of(0.5, 0.5, 30, 104857600);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> mode;
    // An empty optional means the argument was not given, which differs from a ttl of 0: that one
    // is a value and resolves to an interval of 1.
    std::optional<std::uint32_t> ttl;
    std::optional<std::string> bytes;
    ReplicationConfig expected;
  };
  // The profile is taken by value, so the shared proxy constant stays unchanged for later rows.
  auto with_interval = [](ReplicationConfig c, std::uint64_t s) {
    c.sweep_interval_seconds = s;
    return c;
  };
  // A proxy ttl is held to 1..30 seconds: 0 gives 1, 10 stays 10 and 100 gives 30. Sizes follow
  // their unit, so "2 GiB" is 2 * 1024^3 = 2147483648 while "5 MB" is 5000000 and "1.5kb" is 1500.
  // A bad size or ttl in the environment is dropped without an error, unlike a bad argument.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, {}, {}, unbounded},
      {"proxy alone: its 60 s clamped to 30", {}, "proxy", {}, {}, proxy},
      {"proxy with ttl 0", {}, "proxy", 0, {}, with_interval(proxy, 1)},
      {"proxy with ttl 10", {}, "proxy", 10, {}, with_interval(proxy, 10)},
      {"proxy with ttl 100", {}, "proxy", 100, {}, proxy},
      {"mode in capitals and blanks", {}, " Cache ", {}, {}, config_of(0.92, 30, 60, 10737418240)},
      {"ttl outside proxy is ignored", {}, "cache", 5, {}, config_of(0.92, 30, 60, 10737418240)},
      {"bytes alone imply cache", {}, {}, {}, "2 GiB", config_of(0.92, 30, 60, 2147483648)},
      {"fractional bytes", {}, {}, {}, "1.5kb", config_of(0.92, 30, 60, 1500)},
      {"server ignores the budget", {}, "server", {}, "1 GB", server},
      {"env bytes alone",
       {{"FENRA_PERSIST_CACHE_BYTES", "5 MB"}},
       {},
       {},
       {},
       config_of(0.92, 30, 60, 5000000)},
      {"env ttl alone is server mode",
       {{"FENRA_PERSIST_CACHE_TTL_SECONDS", "7"}},
       {},
       {},
       {},
       server},
      {"env proxy with ttl",
       {{"FENRA_PERSIST_CACHE_MODE", "proxy"}, {"FENRA_PERSIST_CACHE_TTL_SECONDS", "+12"}},
       {},
       {},
       {},
       with_interval(proxy, 12)},
      {"env proxy with a bad ttl keeps the profile",
       {{"FENRA_PERSIST_CACHE_MODE", "proxy"}, {"FENRA_PERSIST_CACHE_TTL_SECONDS", "12s"}},
       {},
       {},
       {},
       proxy},
      {"env with a bad size keeps the mode's budget",
       {{"FENRA_PERSIST_CACHE_BYTES", "lots"}},
       {},
       {},
       {},
       config_of(0.92, 30, 60, 10737418240)},
      {"an unknown env mode voids the environment",
       {{"FENRA_PERSIST_CACHE_MODE", "turbo"}, {"FENRA_PERSIST_CACHE_BYTES", "5 MB"}},
       {},
       {},
       {},
       unbounded},
      {"a mode argument drops the environment whole",
       {{"FENRA_PERSIST_CACHE_MODE", "proxy"}, {"FENRA_PERSIST_CACHE_BYTES", "5 MB"}},
       "proxy",
       {},
       {},
       proxy},
      {"bytes replace an environment budget",
       {{"FENRA_PERSIST_CACHE_BYTES", "5 MB"}},
       {},
       {},
       "7",
       config_of(0.92, 30, 60, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows set different subsets of the variables. Without this, the last row, which sets only the
    // bytes, would still see the proxy mode of the row before it.
    clear();
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    EngineConfig config;
    config.cache_mode = c.mode;
    config.cache_ttl_seconds = c.ttl;
    config.max_cache_bytes = c.bytes;
    EXPECT_EQ(resolve_replication_config(config), c.expected);
  }
}

TEST_F(CacheSettingsTest, BadArgumentsAreRefusedWithTheirTexts) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> bytes;
    std::string text;
  };
  // The message quotes the argument as it was given but the unit in lower case, so "10 XB" is
  // reported with unit "xb". A leading minus is not read as part of a number, hence "no numeric
  // component" for "-1".
  const std::vector<Case> cases = {
      {"turbo", {}, "invalid cache_mode \"turbo\" (expected proxy|cache|server)"},
      {{}, "10 XB", "max_cache_bytes: invalid byte size \"10 XB\": unknown unit \"xb\""},
      {{}, "-1", "max_cache_bytes: invalid byte size \"-1\": no numeric component"},
      // Server mode still checks the budget text it then ignores.
      {"server", "1..2",
       "max_cache_bytes: invalid byte size \"1..2\": numeric component not a "
       "number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EngineConfig config;
    config.cache_mode = c.mode;
    config.max_cache_bytes = c.bytes;
    try {
      (void)resolve_replication_config(config);
      // This records the failure without leaving the loop, so the remaining rows are still
      // checked.
      ADD_FAILURE() << "no refusal";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::kInvalidArgument);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace fenra::engine
