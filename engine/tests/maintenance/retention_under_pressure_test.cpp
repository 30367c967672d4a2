// The retention pass of an engine whose data directory is under disk pressure, on both relational
// stores: each FENRA_PERSIST_DISK_ threshold set in turn puts the monitor in its tier, and the
// pass still decides by its policies and the database's own size alone. Disk pressure refuses
// proxied content; it neither starts nor holds back a retention sweep.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../audit/audit_backends.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/maintenance.hpp"

namespace fenra::engine {
namespace {

namespace mt = store::maintenance;
using audit::test::Backend;
using audit::test::Kind;
using namespace std::chrono_literals;

constexpr const char* kVariables[] = {
    "FENRA_PERSIST_DISK_WARN_BYTES", "FENRA_PERSIST_DISK_CRIT_BYTES",
    "FENRA_PERSIST_DISK_STOP_BYTES", "FENRA_PERSIST_DISK_HOST_AT_RISK_BYTES",
    "FENRA_PERSIST_DISK_POLL_INTERVAL"};
const base::Instant kNow{1'798'804'800, 0};  // 2027-01-01T12:00:00Z

class RetentionUnderPressure : public EngineDataDirTest, public testing::WithParamInterface<Kind> {
 protected:
  RetentionUnderPressure() : EngineDataDirTest("retention_pressure_") {}
  void SetUp() override {
    if (GetParam() == Kind::kPostgres) REQUIRE_SERVER();
    for (const char* name : kVariables) ::unsetenv(name);
    EngineDataDirTest::SetUp();
    backend_.emplace(GetParam());
  }
  void TearDown() override {
    EngineDataDirTest::TearDown();
    backend_.reset();
    for (const char* name : kVariables) ::unsetenv(name);
  }
  EngineConfig config() const {
    EngineConfig c;
    c.dsn = backend_->dsn();
    c.signing_key_id = "node-key";
    for (auto& d : c.retry_delays) d = 0ms;
    return c;
  }
  // Three tables of three rows each: 2 h and 30 min before kNow, and one without a time.
  void plant() {
    const std::string type = GetParam() == Kind::kSqlite ? "TEXT" : "TIMESTAMPTZ";
    for (const char* table : {"flat_rows", "held_rows", "swept_rows"}) {
      backend_->exec(std::string("DROP TABLE IF EXISTS ") + table);
      backend_->exec(std::string("CREATE TABLE ") + table + " (id INTEGER, ts " + type + ")");
      backend_->exec(std::string("INSERT INTO ") + table +
                     " VALUES (1, '2027-01-01T10:00:00+00:00'), "
                     "(2, '2027-01-01T11:30:00+00:00'), (3, NULL)");
    }
  }
  std::optional<Backend> backend_;
};

TEST_P(RetentionUnderPressure, ThePassDecidesByTheDatabaseSizeWhateverTheDiskTier) {
  struct Case {
    const char* variable;  // none: no monitor at all
    const char* tier;
  };
  const std::vector<Case> cases = {
      {nullptr, "normal"},
      {"FENRA_PERSIST_DISK_WARN_BYTES", "warn"},
      {"FENRA_PERSIST_DISK_CRIT_BYTES", "crit"},
      {"FENRA_PERSIST_DISK_STOP_BYTES", "stop"},
      {"FENRA_PERSIST_DISK_HOST_AT_RISK_BYTES", "host_at_risk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier);
    // A threshold above any real disk's size puts the data directory in that tier.
    if (c.variable != nullptr) ::setenv(c.variable, "1 PiB", 1);
    plant();
    {
      EngineHandle engine = EngineHandle::open(config());
      const DiskPressureReading reading = engine.disk_pressure();
      EXPECT_EQ(reading.active, c.variable != nullptr);
      EXPECT_EQ(reading.snapshot.tier, c.tier);

      const auto service = engine.parts().backend->maintenance();
      ASSERT_NE(service, nullptr);
      service->set_retention({"flat_rows", {3600, "ts", std::nullopt, std::nullopt, 86400}});
      // A 10 TB trigger is above the database: the gate holds this sweep back.
      service->set_retention({"held_rows", {3600, "ts", 10'000'000'000'000ULL, 1, 86400}});
      // A 1-byte trigger and target: the sweep runs and the database stays above its target.
      service->set_retention({"swept_rows", {3600, "ts", 1, 1, 86400}});
      const std::vector<mt::RetentionReport> reports = service->run_retention(kNow);
      ASSERT_EQ(reports.size(), 3u);
      EXPECT_EQ(reports[0].table_name, "flat_rows");
      EXPECT_TRUE(reports[0].swept);
      EXPECT_EQ(reports[0].rows_deleted, 1u);
      EXPECT_FALSE(reports[0].exhausted);
      EXPECT_EQ(reports[1].table_name, "held_rows");
      EXPECT_FALSE(reports[1].swept);
      EXPECT_EQ(reports[1].rows_deleted, 0u);
      EXPECT_GT(reports[1].db_size_bytes, 0u);
      EXPECT_EQ(reports[2].table_name, "swept_rows");
      EXPECT_TRUE(reports[2].swept);
      EXPECT_EQ(reports[2].rows_deleted, 1u);
      EXPECT_TRUE(reports[2].exhausted);
      EXPECT_EQ(backend_->scalar("SELECT COUNT(*) FROM held_rows"), "3");
      EXPECT_EQ(backend_->scalar("SELECT COUNT(*) FROM flat_rows"), "2");
      // The pass wrote nothing the disk monitor reads: the tier is where it was.
      EXPECT_EQ(engine.disk_pressure().snapshot.tier, c.tier);
      engine.close(true);
    }
    ASSERT_TRUE(wait_for_teardowns(10s));
    if (c.variable != nullptr) ::unsetenv(c.variable);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RetentionUnderPressure,
                         testing::Values(Kind::kSqlite, Kind::kPostgres), audit::test::kind_name);

}  // namespace
}  // namespace fenra::engine
