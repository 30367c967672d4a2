// The engine owns its disk-pressure monitor: an engine over a real data directory installs one
// when a FENRA_PERSIST_DISK_ variable is set, reports the pressure those variables put on that
// directory's file system, and stops the monitor's poll loop when it closes.

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

constexpr const char* kVariables[] = {
    "FENRA_PERSIST_DISK_WARN_BYTES", "FENRA_PERSIST_DISK_CRIT_BYTES",
    "FENRA_PERSIST_DISK_STOP_BYTES", "FENRA_PERSIST_DISK_HOST_AT_RISK_BYTES",
    "FENRA_PERSIST_DISK_POLL_INTERVAL"};

class EngineDiskPressureTest : public EngineDataDirTest {
 protected:
  EngineDiskPressureTest() : EngineDataDirTest("engine_disk_") {}
  void SetUp() override {
    for (const char* name : kVariables) ::unsetenv(name);
    EngineDataDirTest::SetUp();
  }
  void TearDown() override {
    EngineDataDirTest::TearDown();
    for (const char* name : kVariables) ::unsetenv(name);
  }
  EngineConfig config() const {
    EngineConfig c;
    c.dsn = "sqlite:///" + (dir_ / "fenra.db").string();
    c.signing_key_id = "node-key";
    for (auto& d : c.retry_delays) d = 0ms;
    return c;
  }
  std::uint64_t free_bytes_here() const {
    struct statvfs stats {};
    EXPECT_EQ(::statvfs(dir_.c_str(), &stats), 0);
    return static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
  }
};

TEST_F(EngineDiskPressureTest, NoVariableNoOverrideInstallsNoMonitor) {
  EngineHandle engine = EngineHandle::open(config());
  const DiskPressureReading reading = engine.disk_pressure();
  EXPECT_FALSE(reading.active);
  EXPECT_EQ(reading.snapshot, federation::audience::DiskPressureSnapshot{});
  EXPECT_EQ(reading.snapshot.free_bytes, std::numeric_limits<std::uint64_t>::max());
}

// Each threshold raised above any real disk's size puts the data directory in that tier; the
// reading is the free space of the directory's own file system.
TEST_F(EngineDiskPressureTest, VariablesPutTheDataDirectoryUnderPressure) {
  struct Case {
    const char* variable;
    const char* value;
    const char* tier;
    bool refuses;
    bool evicts;
  };
  const std::vector<Case> cases = {
      {"FENRA_PERSIST_DISK_WARN_BYTES", "1 PiB", "warn", false, false},
      {"FENRA_PERSIST_DISK_CRIT_BYTES", "1pib", "crit", false, true},
      {"FENRA_PERSIST_DISK_STOP_BYTES", "1125899906842624", "stop", true, true},
      {"FENRA_PERSIST_DISK_HOST_AT_RISK_BYTES", "1 PB", "host_at_risk", true, true},
      // Only the interval set (to no number at all): a monitor with every default threshold.
      {"FENRA_PERSIST_DISK_POLL_INTERVAL", "soon", "normal", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    ::setenv(c.variable, c.value, 1);
    {
      EngineHandle engine = EngineHandle::open(config());
      const DiskPressureReading reading = engine.disk_pressure();
      EXPECT_TRUE(reading.active);
      EXPECT_EQ(reading.snapshot.tier, c.tier);
      EXPECT_EQ(reading.snapshot.refuses_proxy_writes, c.refuses);
      EXPECT_EQ(reading.snapshot.refuses_proxy_serves, c.refuses);
      EXPECT_EQ(reading.snapshot.force_evicts_proxy, c.evicts);
      // Other writers share the file system: the reading is near, not equal to, a fresh one.
      const double here = static_cast<double>(free_bytes_here());
      EXPECT_NEAR(static_cast<double>(reading.snapshot.free_bytes), here, here * 0.05 + 1e8);
      engine.close(true);
    }
    ASSERT_TRUE(wait_for_teardowns(10s));
    ::unsetenv(c.variable);
  }
}

// Construction overrides install a monitor without any variable; the environment still wins.
TEST_F(EngineDiskPressureTest, OverridesInstallAndTheEnvironmentWins) {
  EngineConfig c = config();
  c.disk_pressure = DiskPressureOverrides{};
  c.disk_pressure->warn_free_bytes = 0;
  c.disk_pressure->crit_free_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  c.disk_pressure->monitor_path = dir_.string();
  {
    EngineHandle engine = EngineHandle::open(c);
    EXPECT_TRUE(engine.disk_pressure().active);
    EXPECT_EQ(engine.disk_pressure().snapshot.tier, "crit");
    engine.close(true);
  }
  ASSERT_TRUE(wait_for_teardowns(10s));
  ::setenv("FENRA_PERSIST_DISK_CRIT_BYTES", "1 KiB", 1);
  EngineHandle engine = EngineHandle::open(c);
  EXPECT_EQ(engine.disk_pressure().snapshot.tier, "normal");
}

// The monitor logs the tier it entered at construction, its poll loop runs for the engine's
// life, and closing the engine (either way) is what stops the loop.
TEST_F(EngineDiskPressureTest, TheEngineRunsThePollLoopUntilItCloses) {
  constexpr std::string_view kTarget = "fenra_persist::federation::replication::disk_pressure";
  const auto count = [&](const base::log::Capture& capture, std::string_view message) {
    int n = 0;
    for (const auto& e : capture.events()) n += e.target == kTarget && e.message == message;
    return n;
  };
  constexpr std::string_view kStop =
      "fenra-persist v6.8.0 disk-pressure: STOP \u2014 refusing proxy accept + serve";
  constexpr std::string_view kShutdown =
      "fenra-persist v6.8.0 disk-pressure: poll loop shutdown received";
  ::setenv("FENRA_PERSIST_DISK_STOP_BYTES", "1 PiB", 1);
  for (const bool by_reset : {false, true}) {
    SCOPED_TRACE(by_reset ? "reset_engine" : "close");
    base::log::Capture capture;
    {
      EngineHandle engine = EngineHandle::open(config());
      EXPECT_EQ(count(capture, kStop), 1);
      // The loop's first poll follows the one at construction: the loop runs, and has not ended.
      EXPECT_TRUE(eventually([&] { return engine.parts().disk_pressure->version() >= 2; }));
      EXPECT_EQ(count(capture, kShutdown), 0);
      if (by_reset) {
        reset_engine(0s);
      } else {
        engine.close(true);
      }
      // The handle's own share keeps the runtime up while the loop takes the signal.
      eventually([&] { return count(capture, kShutdown) > 0; });
      EXPECT_EQ(count(capture, kShutdown), 1);
    }
    ASSERT_TRUE(wait_for_teardowns(10s));
  }
}

}  // namespace
}  // namespace fenra::engine
