// Daily log files (cap, retention), repeat folding and the event filter.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "loops/log_dedup/daily_file.hpp"
#include "loops/log_dedup/fold.hpp"
#include "loops/log_dedup/log_filter.hpp"

namespace fenra::server::loops::log_dedup {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

// Checks the daily-file functions against real files on disk, and folding and filtering purely in
// memory. A LogDir test works in a temporary directory named after the process id and the test,
// emptied before the body and removed afterwards, so concurrent runs don't see one another's
// files. Days and clock readings are passed in as arguments, so the tests need no waiting and no
// real midnight. The fold tests share one table across several message streams, which makes the
// order of admit and drain matter.
class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("logs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& name, std::size_t size) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // retention measures the file.
    std::ofstream(dir_ / name) << std::string(size, 'x');
  }
  // A set, because directory iteration has no specified order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

TEST_F(LogDir, DayCapWritesTheNoticeOnceThenDrops) {
  ASSERT_EQ(kDayCapNotice.size(), 170u);
  // With a cap of 0 the empty file is already at its limit, so the notice takes the place of
  // "first" and the second call adds nothing.
  write_daily_line(dir_, "2026-05-01", "first\n", 0);
  write_daily_line(dir_, "2026-05-01", "second\n", 0);
  std::ifstream in(daily_file_path(dir_, "2026-05-01"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::string(kDayCapNotice));

  // "a\n" leaves 2 bytes, below 10, so the next line goes in whole and brings the file to 19. The
  // third call finds 19 against 10 and writes the notice in place of its line.
  write_daily_line(dir_, "2026-05-02", "a\n", 10);
  write_daily_line(dir_, "2026-05-02", "a line of eleven\n", 10);  // the cap is checked before
  write_daily_line(dir_, "2026-05-02", "dropped\n", 10);
  std::ifstream in2(daily_file_path(dir_, "2026-05-02"));
  std::string text2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text2, "a\na line of eleven\n" + std::string(kDayCapNotice));
}

TEST_F(LogDir, RetentionByCountAndTotalSizeTouchesOnlyPastDailyFiles) {
  const std::string today = "2026-05-10";
  // Today takes one of the kept places: keep_days 3 leaves two past files, and 1 or 0 leaves none.
  // The past files hold 100 bytes apiece, so a total cap of 250 drops the oldest to get from 300
  // to 200. Today's 5000 bytes don't count towards that cap, or no past file would survive it.
  const struct {
    std::uint64_t keep_days;
    std::uint64_t total_cap;
    std::set<std::string> left_daily;
  } cases[] = {
      {14,
       1 << 20,
       {"fenra-server.log.2026-05-07", "fenra-server.log.2026-05-08",
        "fenra-server.log.2026-05-09"}},
      {3, 1 << 20, {"fenra-server.log.2026-05-08", "fenra-server.log.2026-05-09"}},
      {1, 1 << 20, {}},
      {0, 1 << 20, {}},
      {14, 250, {"fenra-server.log.2026-05-08", "fenra-server.log.2026-05-09"}},
      {14, 0, {}},
  };
  for (const auto& c : cases) {
    for (const char* day : {"2026-05-07", "2026-05-08", "2026-05-09"})
      put(std::string(kLogFilePrefix) + day, 100);
    put("fenra-server.log." + today, 5000);
    put(std::string(kBootMarkerName), 10);
    // Has the right prefix but month 13 is no date, so retention must leave it alone.
    put("fenra-server.log.2026-13-01", 10);
    put("other.txt", 10);
    run_retention(dir_, today, c.keep_days, c.total_cap);
    std::set<std::string> expected = c.left_daily;
    expected.insert({"fenra-server.log." + today, std::string(kBootMarkerName),
                     "fenra-server.log.2026-13-01", "other.txt"});
    EXPECT_EQ(names(), expected) << c.keep_days << " " << c.total_cap;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST(Fold, NormalizesIdsAndCounts) {
  // A short number becomes <n>, while the four-character tokens 2026 and a1b2 become <id>. Letters
  // without a digit stay, even when they are valid hex like cafe.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"peer 12 failed", "peer <n> failed"},
      {"year 2026", "year <id>"},
      {"deadbeef99 lost", "<id> lost"},
      {"abcd cafe", "abcd cafe"},
      {"key abc123xyz9 gone", "key <id> gone"},
      {"plainwords only", "plainwords only"},
      {"a1b2", "<id>"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_message(c.in), c.out) << c.in;
  // Both messages normalize to "peer <id> lost <n>", so they share a key; the level is part of the
  // key too.
  EXPECT_EQ(fold_key(Level::kWarn, "t", "peer 1a2b3c4d lost 7"),
            fold_key(Level::kWarn, "t", "peer 99887766 lost 12"));
  EXPECT_NE(fold_key(Level::kWarn, "t", "x"), fold_key(Level::kInfo, "t", "x"));
}

TEST(Fold, PassesThreeThenSummarizesAtTheFlush) {
  FoldTable table;
  const auto t0 = FoldTable::Clock::now();
  int passed = 0;
  // Ten different numbers fold into one key, "peer <n> lost", of which the first three events
  // pass.
  for (int i = 0; i < 10; ++i)
    passed += table.admit(Level::kWarn, "fenra_edge", "peer " + std::to_string(i) + " lost", t0);
  // Three events stay within the allowance, so nothing is suppressed and this key gets no summary
  // at the drain.
  for (int i = 0; i < 3; ++i) table.admit(Level::kInfo, "fenra_edge", "three times", t0);
  // The diag=1 messages and the kDedupTarget events bypass folding. Their weights of 100 and 1000
  // keep the streams apart in one sum: folding the diag lines would add 300 instead of 1000.
  for (int i = 0; i < 10; ++i)
    passed += table.admit(Level::kWarn, "fenra_edge", "diag=1 always", t0) ? 100 : 0;
  for (int i = 0; i < 10; ++i)
    passed += table.admit(Level::kWarn, std::string(kDedupTarget), "own", t0) ? 1000 : 0;
  EXPECT_EQ(passed, 3 + 1000 + 10000);
  // The 300s in the summary comes from the time passed here. The sample is the first message as it
  // was written, not its normalized form.
  const auto summaries = table.drain(t0 + std::chrono::seconds(300));
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].total, 10u);
  EXPECT_EQ(summaries[0].suppressed, 7u);
  EXPECT_EQ(summaries[0].sample, "peer 0 lost");
  EXPECT_EQ(summary_message(summaries[0]), "event repeated 10 times in past 300s (7 suppressed)");
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(
      table.admit(Level::kWarn, "fenra_edge", "peer 1 lost", t0));  // a fresh key after the flush
}

TEST(Fold, AFullTableLetsNewKeysPass) {
  FoldTable table;
  const auto t0 = FoldTable::Clock::now();
  // The target is part of the key, so differing targets fill the table.
  for (std::size_t i = 0; i < kMaxFoldKeys; ++i)
    table.admit(Level::kInfo, "t" + std::to_string(i), "m", t0);
  // Five passes exceed the usual three: a key that finds no room is not counted, and its events go
  // through unfolded.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.admit(Level::kInfo, "new-target", "m", t0));
}

TEST(Filter, LongestTargetPrefixDecides) {
  // Spaces around entries are ignored, the bare level is the default, and the entry with an
  // unknown level doesn't spoil the others.
  const LogFilter filter =
      LogFilter::parse("warn, fenra_edge=debug ,fenra_edge::swarm=error,bogus=loud");
  EXPECT_FALSE(filter.enabled(Level::kInfo, "fenra_server"));
  EXPECT_TRUE(filter.enabled(Level::kWarn, "fenra_server"));
  EXPECT_TRUE(filter.enabled(Level::kDebug, "fenra_edge::transport"));
  EXPECT_FALSE(filter.enabled(Level::kWarn, "fenra_edge::swarm"));
  // A prefix must end at a :: boundary, so this target falls back to the default warn rather than
  // fenra_edge's debug.
  EXPECT_FALSE(filter.enabled(Level::kDebug, "fenra_edgeless"));
  // The lowest threshold among the rules, not the default.
  EXPECT_EQ(filter.minimum(), Level::kDebug);
  EXPECT_TRUE(LogFilter::parse("").enabled(Level::kInfo, "x"));
}

}  // namespace
}  // namespace fenra::server::loops::log_dedup
