// The sink test below builds a sink of its own, so it uses spdlog the way fenra_base is built
// against it (compiled shared library, external fmt).
#define SPDLOG_COMPILED_LIB
#define SPDLOG_SHARED_LIB
#define SPDLOG_FMT_EXTERNAL

#include "fenra/base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

namespace fenra::base::log {
namespace {

using ::testing::ElementsAre;

// The level is shared by the whole process, so a test that changes it would affect the ones after
// it. Each test here starts by saving the level and ends by putting it back.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = level(); }
  // set_level also drops target directives, so a filter installed by a test does not outlive it.
  void TearDown() override { set_level(saved_); }

 private:
  Level saved_ = Level::kInfo;
};

// Follows events from the calls into Capture in two forms: structured events, and the rendered
// lines. Values arrive as text whatever type they were given as, so 8443 becomes "8443" and false
// becomes "false".
TEST_F(LogTest, CaptureKeepsLevelTargetMessageAndFieldsInOrder) {
  Capture capture;
  const std::string home = "/var/lib/fenra";
  // Field("fresh") has a name and no value. It is stored as nullopt and rendered as the bare name,
  // unlike an empty text, which is rendered as "".
  info("fenra_server", "node started", {{"home", home}, {"port", 8443}, Field("fresh")});
  warn("fenra_keyring", "secure storage: fallback",
       {{"alias", "node"}, {"hw_backed", false}, {"expected", std::size_t{32}}, {"delta", -5}});
  error("fenra_keyring", "no fields");

  const std::vector<Event> events = capture.events();
  // Stops here on a wrong count, since the lines below index the vector.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, Level::kInfo);
  EXPECT_EQ(events[0].target, "fenra_server");
  EXPECT_EQ(events[0].message, "node started");
  EXPECT_THAT(events[0].fields,
              ElementsAre(EventField{"home", "/var/lib/fenra"}, EventField{"port", "8443"},
                          EventField{"fresh", std::nullopt}));
  EXPECT_EQ(events[1].level, Level::kWarn);
  EXPECT_THAT(events[1].fields,
              ElementsAre(EventField{"alias", "node"}, EventField{"hw_backed", "false"},
                          EventField{"expected", "32"}, EventField{"delta", "-5"}));
  EXPECT_EQ(events[2].level, Level::kError);
  EXPECT_TRUE(events[2].fields.empty());

  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO fenra_server: node started home=/var/lib/fenra port=8443 fresh",
                          "WARN fenra_keyring: secure storage: fallback alias=node "
                          "hw_backed=false expected=32 delta=-5",
                          "ERROR fenra_keyring: no fields"));
  capture.clear();
  EXPECT_TRUE(capture.events().empty());
}

// Fields gathered before the emit (a vector built up by branches, a helper returning them):
// a text handed over as a temporary string is the field's own, through copies and moves.
TEST_F(LogTest, FieldsKeepTheTemporaryTextsTheyWereBuiltFrom) {
  Capture capture;
  const auto long_text = [](char c) { return std::string(40, c); };  // past any inline buffer
  // The strings made by long_text die at the end of this statement, so a Field that merely pointed
  // at them would dangle by the time of the emit.
  std::vector<Field> fields{{"dest", long_text('a')}, {"hops", 3u}};
  fields.emplace_back("via", long_text('b'));
  std::vector<Field> copied;
  {
    // The source vector is destroyed at the end of this block. What is left in copied must own its
    // texts and not share those of moved.
    const std::vector<Field> moved = std::move(fields);
    copied = moved;
  }
  Field viewed("note", std::string_view("kept"));
  copied.push_back(viewed);
  emit(Level::kInfo, "fenra_test", "gathered", copied);

  const std::vector<Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].fields,
              ElementsAre(EventField{"dest", long_text('a')}, EventField{"hops", "3"},
                          EventField{"via", long_text('b')}, EventField{"note", "kept"}));
}

// Five calls go out at level warn, of which two pass. After the level drops to trace, a direct
// emit passes too, so the filter is read at each call and not fixed when the Capture is made.
TEST_F(LogTest, LevelFilterDropsLowerLevels) {
  Capture capture;
  set_level(Level::kWarn);
  EXPECT_FALSE(enabled(Level::kInfo));
  EXPECT_TRUE(enabled(Level::kError));
  trace("t", "trace");
  debug("t", "debug");
  info("t", "info");
  warn("t", "warn");
  error("t", "error");
  set_level(Level::kTrace);
  emit(Level::kTrace, "t", "trace again");

  std::vector<std::string> messages;
  for (const Event& e : capture.events()) messages.push_back(e.message);
  EXPECT_THAT(messages, ElementsAre("warn", "error", "trace again"));
}

TEST_F(LogTest, TargetDirectivesJudgeTargetsAndTheirChildren) {
  Capture capture;
  // The filter is a comma-separated list: a bare level as the default, then target=level pairs.
  // The blank after the first comma is accepted.
  ASSERT_TRUE(set_filter("warn, mesh::pkt=debug,mesh::pkt::quiet=error"));
  EXPECT_EQ(level(), Level::kDebug);  // the one-comparison gate admits the finest directive
  const std::vector<std::tuple<Level, std::string, bool>> cases = {
      {Level::kDebug, "mesh::pkt", true},
      {Level::kDebug, "mesh::pkt::sub", true},    // a child takes its parent's level
      {Level::kDebug, "mesh::pktx", false},       // a longer name is not a child
      {Level::kWarn, "mesh::pkt::quiet", false},  // the longest match wins
      {Level::kDebug, "mesh::transport", false},  // no directive: the bare level
      {Level::kWarn, "mesh::transport", true},
      {Level::kTrace, "mesh::pkt", false},
  };
  for (const auto& [l, target, admitted] : cases) {
    // enabled() and emit() must reach the same verdict. Each row checks the first directly, and
    // the total below checks the second: three rows are admitted, so three events must be
    // captured.
    EXPECT_EQ(enabled(l, target), admitted) << target << " " << level_name(l);
    emit(l, target, "m");
  }
  std::size_t admitted_count = 0;
  for (const auto& [l, target, admitted] : cases) admitted_count += admitted ? 1 : 0;
  EXPECT_EQ(capture.events().size(), admitted_count);

  // A malformed filter changes nothing; set_level drops the directives.
  EXPECT_FALSE(set_filter("info,mesh::pkt=loud"));
  // Rejected because the target before the equals sign is empty. The next line shows that the
  // earlier directives still hold after both failures, so a filter is applied whole or not at all.
  EXPECT_FALSE(set_filter("=debug"));
  EXPECT_TRUE(enabled(Level::kDebug, "mesh::pkt"));
  set_level(Level::kInfo);
  EXPECT_FALSE(enabled(Level::kDebug, "mesh::pkt"));
  EXPECT_TRUE(enabled(Level::kInfo, "mesh::transport"));
}

// Needs no fixture, as render() is given a finished event here and no level is changed.
TEST(LogRender, QuotesValuesThatWouldNotReadBack) {
  // A value is quoted when it is empty or holds a blank, a quote, a backslash, an equals sign or a
  // control character. Otherwise "a=b" would read as a second field. Non-ASCII text such as the
  // last row stays bare.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "v=plain"},
      {"/a/b.key", "v=/a/b.key"},
      {"two words", "v=\"two words\""},
      {"", "v=\"\""},
      {"say \"hi\"", "v=\"say \\\"hi\\\"\""},
      {"C:\\keys", "v=\"C:\\\\keys\""},
      {"a=b", "v=\"a=b\""},
      {"line\nnext\ttab\r", "v=\"line\\nnext\\ttab\\r\""},
      {"bell\x07", "v=\"bell\\u{7}\""},
      {"caf\xc3\xa9", "v=caf\xc3\xa9"},
  };
  for (const auto& [value, rendered] : cases) {
    const Event event{Level::kDebug, "tgt", "msg", {{"v", std::string(value)}}};
    EXPECT_EQ(render(event), "DEBUG tgt: msg " + std::string(rendered));
  }
  EXPECT_EQ(render(Event{Level::kTrace, "tgt", "msg", {{"flag", std::nullopt}, {"n", "1"}}}),
            "TRACE tgt: msg flag n=1");
}

// Checks that nothing is lost, repeated or reordered within one thread. The order between threads
// is left open, since the scheduler decides it.
TEST_F(LogTest, ConcurrentEmittersKeepEachThreadsOrder) {
  Capture capture;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by value: the loop changes it while the threads already started are still running.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) info("worker", "tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();

  const std::vector<Event> events = capture.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  // Holds the next i expected from each thread. If thread 3 lost its event 7, next[3] would be 7
  // when 8 arrived, and the assertion below would fail.
  std::vector<int> next(kThreads, 0);
  for (const Event& e : events) {
    const int t = std::stoi(*e.fields[0].value);
    ASSERT_EQ(std::stoi(*e.fields[1].value), next[t]++);
  }
}

// Formats with the formatter the logging layer installs and keeps the lines.
class RecordingSink : public spdlog::sinks::sink {
 public:
  // Copies the formatted text into a string of its own, because buf ends with the call. The lock
  // covers both the formatter and the list, so a formatter cannot be swapped while a line is being
  // made.
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    lines_.emplace_back(buf.data(), buf.size());
  }
  void flush() override {}
  // Takes no lock itself: set_formatter() locks the same mutex, which is not recursive.
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
  }
  // Returns a copy made under the lock, so the caller can read it while logging goes on.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  // Gives log() something to call before a formatter is installed through set_formatter().
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
  std::vector<std::string> lines_;
};

TEST_F(LogTest, SinksGetTheHeadLineForm) {
  auto sink = std::make_shared<RecordingSink>();
  add_sink(sink);
  {
    Capture capture;  // takes events away from the sinks while it lives
    info("fenra_server", "captured");
  }
  info("fenra_server", "node started", {{"home", "/srv/fenra home"}});
  // The sink's own level applies on top of the global one: the warning below passes the logging
  // layer but is dropped here. With the captured event also kept away, two lines remain.
  sink->set_level(spdlog::level::err);
  warn("fenra_server", "below the sink's own level");
  error("fenra_server", "failed", {{"error", "disk full"}});

  const std::vector<std::string> lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The head is a date and time with six fractional digits, a Z and one blank. The time changes
  // from run to run, so it is matched by shape, and the rest of the line is compared exactly.
  const std::regex head(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  std::smatch m;
  // match_continuous makes the head start at the first character. Without it, text before the
  // timestamp would go unnoticed, since only the suffix is compared afterwards.
  ASSERT_TRUE(std::regex_search(lines[0], m, head, std::regex_constants::match_continuous))
      << lines[0];
  EXPECT_EQ(m.suffix().str(), "INFO fenra_server: node started home=\"/srv/fenra home\"\n");
  ASSERT_TRUE(std::regex_search(lines[1], m, head, std::regex_constants::match_continuous));
  EXPECT_EQ(m.suffix().str(), "ERROR fenra_server: failed error=\"disk full\"\n");
}

}  // namespace
}  // namespace fenra::base::log
