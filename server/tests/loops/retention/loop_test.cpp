// The retention loop over a real SQLite store: its settings from the live configuration, a
// cadence retuned in the middle of a wait, bounds read anew at every tick, and its two ends.

#include "loops/retention/retention_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/tests/auth_backends.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/adapter.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::server::loops::retention {
namespace {

using node::sign_in::test::OpenedBackend;
using node::config_plane::ConfigMap;
using test_support::eventually;

// The loop's second in these tests: a cadence of one second ticks every 50 ms.
constexpr std::chrono::milliseconds kSecond{50};
constexpr std::string_view kStarted =
    "retention loop started (FenraServer#348: lens-core's eviction stack now has a caller; bounds "
    "+ cadence HOT from config:* retention.*)";

ConfigMap config_of(std::initializer_list<std::pair<const char*, const char*>> values) {
  ConfigMap map;
  for (const auto& [key, json] : values) {
    node::config_plane::ConfigEntry entry;
    entry.key = key;
    entry.value = node::config_plane::ConfigValue::read(base::json::parse(json));
    map[key] = entry;
  }
  return map;
}

TEST(RetentionSettings, MissingZeroOrUnfitValuesGiveTheDefaults) {
  const RetentionSettings defaults = retention_settings({});
  EXPECT_EQ(defaults.cadence_secs, 3600u);
  EXPECT_EQ(defaults.bounds.max_age_days, 90u);
  EXPECT_FALSE(defaults.bounds.max_disk_gb);
  EXPECT_FALSE(defaults.bounds.audit_log_max_age_days);

  const RetentionSettings unfit =
      retention_settings(config_of({{"retention.cadence_secs", "0"},
                                    {"retention.max_age_days", "4294967296"},
                                    {"retention.max_disk_gb", "\"50\""},
                                    {"retention.audit_log_max_age_days", "-1"}}));
  EXPECT_EQ(unfit.cadence_secs, 3600u);
  EXPECT_EQ(unfit.bounds.max_age_days, 90u);
  EXPECT_FALSE(unfit.bounds.max_disk_gb);
  EXPECT_FALSE(unfit.bounds.audit_log_max_age_days);

  const RetentionSettings set =
      retention_settings(config_of({{"retention.cadence_secs", "60"},
                                    {"retention.max_age_days", "0"},
                                    {"retention.max_disk_gb", "50"},
                                    {"retention.audit_log_max_age_days", "4294967295"}}));
  EXPECT_EQ(set.cadence_secs, 60u);
  EXPECT_FALSE(set.bounds.max_age_days);  // 0: no age bound
  EXPECT_EQ(set.bounds.max_disk_gb, 50u);
  EXPECT_EQ(set.bounds.audit_log_max_age_days, 4294967295u);
}

class RetentionLoopOverSqlite : public ::testing::Test {
 protected:
  RetentionLoopOverSqlite() : backend_("sqlite_memory") { parts_.backend = backend_.sqlite(); }

  void insert_trace(const std::string& id, int days_old) {
    base::Instant ts = base::Instant::now();
    ts.seconds -= static_cast<std::int64_t>(days_old) * 86'400;
    backend_.sqlite()->run_writer_task([&](store::sqlite::Connection& db) {
      db.execute_batch(
          "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, "
          "trace_level, payload) VALUES ('" +
          id + "', 'th', 'e', '" + store::stored_instant_text(ts) + "', 'generic', '{}')");
    });
  }
  std::int64_t traces() {
    return backend_.sqlite()->run_writer_task([](store::sqlite::Connection& db) {
      auto statement = db.prepare_uncached("SELECT count(*) FROM trace_events");
      statement.step();
      return statement.column_int64(0);
    });
  }
  // Until the store holds `rows` traces (a pass of the loop deleted the others).
  bool traces_reach(std::int64_t rows) {
    return eventually([&] { return traces() == rows; });
  }
  static int count_of(const base::log::Capture& capture, std::string_view message) {
    int n = 0;
    for (const auto& event : capture.events()) {
      if (event.target == kRetentionTarget && event.message == message) ++n;
    }
    return n;
  }

  OpenedBackend backend_;
  engine::EngineParts parts_;
};

TEST_F(RetentionLoopOverSqlite, ARetunedCadenceReArmsTheWaitAndEachTickReadsTheBounds) {
  insert_trace("old", 100);
  insert_trace("middle", 50);
  insert_trace("new", 1);
  auto live = std::make_shared<node::config_plane::LiveConfig>(ConfigMap{});
  auto scheduler = std::make_shared<adapter::BackgroundBound>(1);
  WatchSender shutdown;
  base::log::Capture capture;
  std::thread loop(retention_loop, RetentionLoopInputs{live, shutdown.subscribe(),
                                                       engine_retention_store(parts_), scheduler,
                                                       kSecond});

  // The default cadence is an hour: only a re-arm in the middle of the wait brings a pass soon.
  // The loop has read its first cadence once it says it started.
  EXPECT_TRUE(eventually([&] { return count_of(capture, kStarted) == 1; }));
  live->publish(config_of({{"retention.cadence_secs", "1"}}));
  EXPECT_TRUE(traces_reach(2));
  EXPECT_EQ(count_of(capture, "retention cadence retuned from config:* (hot, mid-sleep re-arm)"),
            1);

  // A changed bound alone is not logged; the next tick's pass uses it.
  live->publish(config_of({{"retention.cadence_secs", "1"}, {"retention.max_age_days", "30"}}));
  EXPECT_TRUE(traces_reach(1));
  EXPECT_EQ(count_of(capture, "retention cadence retuned from config:* (hot, mid-sleep re-arm)"),
            1);
  EXPECT_EQ(count_of(capture, "retention cadence retuned from config:* (hot)"), 0);
  // Every pass gives its permit back: the rows are gone before the pass that deleted them has
  // finished (it still judges a fresh reading), so the permit is awaited, not read at once, and
  // with the cadence back at an hour, so that no further pass holds it meanwhile.
  live->publish(config_of({{"retention.max_age_days", "30"}}));
  EXPECT_TRUE(eventually([&] { return scheduler->free_permits() == 1u; }));

  shutdown.send(true);
  loop.join();
  EXPECT_EQ(count_of(capture, "retention loop shutting down"), 1);
  EXPECT_EQ(count_of(capture, kStarted), 1);
}

TEST_F(RetentionLoopOverSqlite, TheLoopEndsSilentlyWhenTheConfigurationIsGone) {
  auto live = std::make_shared<node::config_plane::LiveConfig>(ConfigMap{});
  WatchSender shutdown;
  base::log::Capture capture;
  std::thread loop(retention_loop, RetentionLoopInputs{live, shutdown.subscribe(),
                                                       engine_retention_store(parts_), nullptr,
                                                       kSecond});
  // Gone while the loop waits, not before it began.
  EXPECT_TRUE(eventually([&] { return count_of(capture, kStarted) == 1; }));
  live.reset();
  loop.join();  // within a look: the wait looks at the configuration once a (short) second
  EXPECT_EQ(count_of(capture, "retention loop shutting down"), 0);
}

}  // namespace
}  // namespace fenra::server::loops::retention
