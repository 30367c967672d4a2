// The disk-pressure monitor over a scripted source of free space: the tier of each reading
// (thresholds inclusive), what a change of tier logs and what a repeat does not, a failing
// source that keeps the prior snapshot, the poll period's floor and the file-system source.

#include "fenra/federation/audience/disk_pressure.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fenra/base/log.hpp"

namespace fenra::federation::audience {
namespace {

constexpr std::uint64_t kMiB = 1024ULL * 1024;
// The largest possible reading stands for a disk with no pressure at all.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Answers the readings it was given, in order; none means a failed read.
class ScriptedSource : public FreeBytesSource {
 public:
  explicit ScriptedSource(std::vector<std::optional<std::uint64_t>> readings)
      : readings_(readings.begin(), readings.end()) {}
  std::uint64_t free_bytes(const std::string& path) const override {
    // The path is noted before a failed read throws, so failed polls are counted as well.
    paths.push_back(path);
    // The script must hold one entry for each read, because front() on an empty deque is
    // undefined.
    std::optional<std::uint64_t> next = readings_.front();
    // The entry is removed before the throw, so a failed read uses up its place and the next poll
    // moves on.
    readings_.pop_front();
    if (!next) throw std::system_error(std::make_error_code(std::errc::io_error), "disk gone");
    return *next;
  }
  mutable std::vector<std::string> paths;

 private:
  // The interface makes free_bytes const, so the script it consumes has to be mutable.
  mutable std::deque<std::optional<std::uint64_t>> readings_;
};

// Sets only the path. The thresholds and the poll interval keep their defaults, and the boundary
// values in these tests depend on those defaults.
DiskPressureConfig watched(std::string path = "/data") {
  DiskPressureConfig config;
  config.monitor_path = std::move(path);
  return config;
}

TEST(DiskPressureTest, ClassifiesMostSevereFirstWithEachThresholdInclusive) {
  const DiskPressureConfig config = watched();
  struct Case {
    std::uint64_t free_bytes;
    DiskPressureTier tier;
  };
  // The defaults tested are 2 GiB for warn, 1 GiB for crit, 500 MiB for stop and 200 MiB for
  // host_at_risk. A reading equal to a threshold already belongs to the more severe tier, while
  // one byte above 2 GiB is still normal. 400 MiB lies between the last two thresholds.
  const std::vector<Case> cases = {
      {kMax, DiskPressureTier::Normal},
      {2147483648ULL + 1, DiskPressureTier::Normal},
      {2147483648ULL, DiskPressureTier::Warn},
      {1073741824ULL, DiskPressureTier::Crit},
      {524288000ULL, DiskPressureTier::Stop},
      {400 * kMiB, DiskPressureTier::Stop},
      {209715200ULL, DiskPressureTier::HostAtRisk},
      {0, DiskPressureTier::HostAtRisk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_free_bytes(config, c.free_bytes), c.tier) << c.free_bytes;
  }
  // The thresholds are not compared with each other: zero is host_at_risk whatever they are.
  DiskPressureConfig odd = config;
  odd.host_at_risk_bytes = 0;
  odd.stop_free_bytes = 0;
  odd.warn_free_bytes = 10;
  EXPECT_EQ(classify_free_bytes(odd, 0), DiskPressureTier::HostAtRisk);
  // Five bytes is above the zeroed stop and host_at_risk thresholds but below crit, which keeps
  // its default of 1 GiB. Crit is tested before warn, so it wins although the warn threshold is
  // only 10.
  EXPECT_EQ(classify_free_bytes(odd, 5), DiskPressureTier::Crit);
}

TEST(DiskPressureTest, TheFlagsFollowTheTierAlone) {
  struct Case {
    DiskPressureTier tier;
    const char* name;
    bool writes, serves, evicts;
  };
  // Warn differs from normal in name only, crit adds eviction, and the two worst tiers set all
  // three flags.
  const std::vector<Case> cases = {
      {DiskPressureTier::Normal, "normal", false, false, false},
      {DiskPressureTier::Warn, "warn", false, false, false},
      {DiskPressureTier::Crit, "crit", false, false, true},
      {DiskPressureTier::Stop, "stop", true, true, true},
      {DiskPressureTier::HostAtRisk, "host_at_risk", true, true, true},
  };
  for (const Case& c : cases) {
    // The free byte count of 7 is passed through untouched. It would mean host_at_risk if it were
    // classified, so the normal row shows that the flags come from the tier argument.
    const DiskPressureSnapshot snapshot = disk_pressure_snapshot(c.tier, 7);
    EXPECT_EQ(snapshot, (DiskPressureSnapshot{c.name, c.writes, c.serves, c.evicts, 7}));
  }
}

TEST(DiskPressureTest, EachChangeOfTierLogsOnceAndARepeatLogsNothing) {
  // One reading for each of the five polls below: stop, stop again, warn, host_at_risk and normal.
  auto source = std::make_shared<ScriptedSource>(
      std::vector<std::optional<std::uint64_t>>{400 * kMiB, 400 * kMiB, 1536 * kMiB, 0, kMax});
  DiskPressureMonitor monitor(watched(), source);
  EXPECT_EQ(monitor.current_snapshot(), DiskPressureSnapshot{});

  // The capture starts before the first poll and is cleared after each checked step, so each size
  // check counts the lines of one poll.
  base::log::Capture capture;
  // normal straight to stop: only the STOP line, with its action.
  DiskPressureSnapshot stop = monitor.poll_now();
  EXPECT_EQ(stop, (DiskPressureSnapshot{"stop", true, true, true, 400 * kMiB}));
  EXPECT_EQ(monitor.current_snapshot(), stop);
  ASSERT_EQ(capture.lines().size(), 1u);
  // 400 MiB is 400 * 1048576 = 419430400 bytes. Warn and crit were passed over on the way from
  // normal, and neither leaves a line of its own.
  EXPECT_EQ(capture.lines()[0],
            "ERROR fenra_persist::federation::replication::disk_pressure: fenra-persist v6.8.0 "
            "disk-pressure: STOP \u2014 refusing proxy accept + serve free_bytes=419430400 "
            "tier=stop action=RejectProxyAll");
  capture.clear();

  monitor.poll_now();  // still stop
  EXPECT_TRUE(capture.lines().empty());

  // stop to 1.5 GiB: eased to warn, every flag cleared.
  EXPECT_EQ(monitor.poll_now(), (DiskPressureSnapshot{"warn", false, false, false, 1536 * kMiB}));
  ASSERT_EQ(capture.lines().size(), 1u);
  // 1536 MiB is 1610612736 bytes, between the crit and warn thresholds. An easing is logged at
  // INFO whatever tier it ends in, and it names the tier it left as well as the new one.
  EXPECT_EQ(capture.lines()[0],
            "INFO fenra_persist::federation::replication::disk_pressure: fenra-persist v6.8.0 "
            "disk-pressure: pressure EASED free_bytes=1610612736 from_tier=stop tier=warn");
  capture.clear();

  // Zero bytes takes the tier from warn directly to the worst one, again with a single event.
  EXPECT_EQ(monitor.poll_now().tier, "host_at_risk");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            "fenra-persist v6.8.0 disk-pressure: HOST AT RISK \u2014 substrate read-mostly");
  capture.clear();
  EXPECT_EQ(monitor.poll_now().tier, "normal");
  EXPECT_EQ(capture.events().at(0).message, "fenra-persist v6.8.0 disk-pressure: pressure EASED");
  // Exactly five reads for five polls: building the monitor and asking for its current snapshot
  // read nothing.
  EXPECT_EQ(source->paths, std::vector<std::string>(5, "/data"));
}

TEST(DiskPressureTest, AFailingSourceKeepsThePriorSnapshotAndWarnsEachPoll) {
  // Two failures come before anything is published, then one good reading, then a failure that has
  // a real snapshot to preserve.
  auto failing = std::make_shared<ScriptedSource>(std::vector<std::optional<std::uint64_t>>{
      std::nullopt, std::nullopt, 400 * kMiB, std::nullopt});
  DiskPressureMonitor monitor(watched("/gone"), failing);
  base::log::Capture capture;
  EXPECT_EQ(monitor.poll_now(), DiskPressureSnapshot{});
  EXPECT_EQ(monitor.poll_now(), DiskPressureSnapshot{});
  EXPECT_EQ(monitor.current_snapshot(), DiskPressureSnapshot{});
  // Failed polls leave the version alone. It is still 0 after two of them, and at the end it is 1
  // although a failure followed the good reading.
  EXPECT_EQ(monitor.version(), 0u);
  // A failure warns on both polls, unlike a repeated tier, which is logged once.
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].level, base::log::Level::kWarn);
  EXPECT_EQ(capture.events()[0].message,
            "fenra-persist v6.8.0 disk-pressure: statvfs read failed; keeping prior tier");
  EXPECT_EQ(capture.events()[0].fields.at(1).value, std::optional<std::string>("/gone"));

  // Once a reading publishes, a later failure keeps that reading's refusals in force.
  EXPECT_EQ(monitor.poll_now().tier, "stop");
  EXPECT_EQ(monitor.poll_now().tier, "stop");
  EXPECT_TRUE(monitor.current_snapshot().refuses_proxy_writes);
  EXPECT_EQ(monitor.version(), 1u);
}

TEST(DiskPressureTest, ThePollPeriodHasAFiveSecondFloor) {
  DiskPressureConfig config = watched();
  // Intervals below five seconds are raised to five, zero included, and from five upwards the
  // interval is used as it stands.
  for (auto [interval, period] :
       std::vector<std::pair<int, int>>{{0, 5}, {2, 5}, {5, 5}, {6, 6}, {60, 60}}) {
    config.poll_interval = std::chrono::seconds(interval);
    EXPECT_EQ(disk_pressure_poll_period(config), std::chrono::seconds(period)) << interval;
  }
}

TEST(DiskPressureTest, TheFileSystemSourceReadsARealPathAndRefusesBadOnes) {
  const StatvfsFreeBytes source;
  EXPECT_GT(source.free_bytes(std::filesystem::temp_directory_path().string()), 0u);
  try {
    // The explicit length of 6 keeps the zero byte and the x after it. Passed on as C text, the
    // path would end at "/tmp" and a real directory would be read, so the source has to reject it
    // beforehand.
    source.free_bytes(std::string("/tmp\0x", 6));
    FAIL() << "a path with a NUL byte was read";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
  }
  EXPECT_THROW(source.free_bytes("/no/such/directory/anywhere"), std::system_error);

  // A monitor over it publishes the real reading.
  DiskPressureMonitor monitor(watched(std::filesystem::temp_directory_path().string()));
  // No source is passed in, so this goes through the monitor's own default one. A real disk
  // reports less than the 64-bit maximum.
  EXPECT_LT(monitor.poll_now().free_bytes, kMax);
}

}  // namespace
}  // namespace fenra::federation::audience
