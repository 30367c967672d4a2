// The periodic loops' start slots and their shared grid, and the loopback-only diagnostics routes with their memory
// report.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "routes/diagnostics/diagnostics.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "node/loop_cadence/loop_cadence.hpp"
#include "node/loop_cadence/loop_grid.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(LoopCadence, SlotOffsetsAreReducedByShortPeriodsAndUnknownNamesShareSlotZero) {
  struct Case {
    const char* name;
    nanoseconds period;
    nanoseconds expected;
  };
  const Case cases[] = {
      {"config_reconcile", 60s, 0ns},      {"config_reconcile", 1ns, 0ns},
      {"retention", 60s, 7500ms},          {"retention", 5s, 2500ms},
      {"pair_rooms", 27500ms, 0ns},        {"pair_rooms", 60s, 27500ms},
      {"replication_reconcile", 0ns, 0ns},  // a zero period counts as one nanosecond
      {"equivocation", 10s, 7500ms},      {"scorer", 60s, 5s},
      {"scorer", 4s, 1s},                  {"scorer", 1s, 0ns},
  };
  for (const Case& c : cases)
    EXPECT_EQ(node::loop_cadence::loop_slot(c.name, c.period), c.expected) << c.name;

  base::log::Capture capture;
  EXPECT_EQ(node::loop_cadence::loop_slot("Retention", 60s), 0ns);  // names match exactly
  EXPECT_EQ(node::loop_cadence::loop_slot("Retention", 60s), 0ns);
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].target, "fenra_server::loop_cadence");
  EXPECT_EQ(capture.events()[0].fields.at(0).value, std::optional<std::string>("Retention"));
}

// One loop's ticks on the shared grid, driven with instants of the test's choosing: the first
// tick at once, then the anchor (origin + slot), then whole periods on; a long pass ticks once at
// once and skips the points it missed.
TEST(LoopGrid, TicksFollowTheSlotGridAndSkipMissedPoints) {
  using node::loop_cadence::GridClock;
  const GridClock::time_point origin = node::loop_cadence::grid_origin();
  node::loop_cadence::LoopCadence c = node::loop_cadence::new_loop_cadence("replication_reconcile", 30s);
  EXPECT_EQ(c.anchor, origin + 2500ms);
  EXPECT_EQ(node::loop_cadence::cadence_due(c), GridClock::time_point::min());  // at once

  node::loop_cadence::take_cadence_tick(c, origin + 100ms);
  node::loop_cadence::defer_cadence_to(c, origin + 100ms);  // as if created at origin + 0.1 s
  EXPECT_EQ(node::loop_cadence::cadence_due(c), origin + 2500ms);
  node::loop_cadence::take_cadence_tick(c, origin + 2500ms + 1ns);
  EXPECT_EQ(node::loop_cadence::cadence_due(c), origin + 32500ms);
  node::loop_cadence::take_cadence_tick(c, origin + 32500ms + 70s);  // a 70 s pass: 62.5 s is due now
  EXPECT_EQ(node::loop_cadence::cadence_due(c), origin + 122500ms);   // and 92.5 s is skipped

  // Pushed a period out: the first grid point strictly after now + period.
  node::loop_cadence::defer_cadence_to(c, origin + 122500ms + 30s);
  EXPECT_EQ(node::loop_cadence::cadence_due(c), origin + 182500ms);

  // A retune re-anchors with the slot for the new period and keeps the first tick given; the
  // next tick is the first point of the new grid after now.
  node::loop_cadence::retune_loop_cadence(c, 2s);
  EXPECT_EQ(c.slot_offset, 500ms);
  EXPECT_TRUE(c.first_taken);
  const auto due = node::loop_cadence::cadence_due(c);
  EXPECT_GT(due, GridClock::now());
  EXPECT_LE(due, GridClock::now() + 2s);
  EXPECT_EQ((due - c.anchor) % std::chrono::nanoseconds(2s), 0ns);
  node::loop_cadence::retune_loop_cadence(c, 0s);
  EXPECT_EQ(c.period, 1s);

  // Cadences configured in seconds: zero is one second, and no cadence can overflow the clock.
  EXPECT_EQ(node::loop_cadence::period_of_secs(0), 1s);
  EXPECT_EQ(node::loop_cadence::period_of_secs(900), 900s);
  const auto longest = std::chrono::seconds(std::int64_t{1} << 31);
  EXPECT_EQ(node::loop_cadence::period_of_secs(~std::uint64_t{0}), longest);
  node::loop_cadence::LoopCadence slow =
      node::loop_cadence::new_loop_cadence("scorer", node::loop_cadence::period_of_secs(~std::uint64_t{0}));
  node::loop_cadence::take_cadence_tick(slow, GridClock::now());
  node::loop_cadence::defer_cadence_to(slow, GridClock::now() + slow.period);
  EXPECT_GT(node::loop_cadence::cadence_due(slow), GridClock::now() + longest - 1s);
}

http::Request request(std::string method, std::string path, std::string peer) {
  http::Request out;
  out.method = std::move(method);
  out.target = path;
  out.path = std::move(path);
  out.peer_address = std::move(peer);
  return out;
}

TEST(Diagnostics, TheMemoryReportAnswersLoopbackCallersOnly) {
  const http::Router router = routes::diagnostics::diagnostics_router();
  for (const char* method : {"GET", "POST"}) {
    const std::string path =
        std::string(routes::diagnostics::kMemoryRoute) + (std::string(method) == "POST" ? "/trim" : "");
    const http::Response local = router.handle(request(method, path, "127.0.0.1"));
    ASSERT_EQ(local.status, 200) << method;
    const base::json::Value report = base::json::parse(local.body);
    for (const char* member : {"proc", "node", "compose", "mallinfo2", "note"})
      EXPECT_NE(report.find(member), nullptr) << member;
    EXPECT_TRUE(report.find("mallinfo2")->is_null());
    EXPECT_EQ(report.find("note")->as_string(), "mallinfo2 is glibc-only; this build is not gnu");
    EXPECT_EQ(router.handle(request(method, path, "192.0.2.7")).status, 403) << method;
  }
}

TEST(Diagnostics, TheProcMemberKeepsTheListedStatusLinesOnly) {
  const std::filesystem::path status =
      std::filesystem::temp_directory_path() / ("fenra-status-" + std::to_string(::getpid()));
  {
    std::ofstream out(status);
    out << "Name:\tpython3\nVmHWM:\t  900 kB\nVmRSS:\t  123456 kB\nThreads:\t7\nRssAnon:\t 10 kB\n";
  }
  const base::json::Value report = routes::diagnostics::memory_report(status.c_str());
  const base::json::Value& proc = *report.find("proc");
  EXPECT_EQ(proc.find("VmRSS")->as_string(), "123456 kB");
  EXPECT_EQ(proc.find("Threads")->as_string(), "7");
  EXPECT_EQ(proc.find("RssAnon")->as_string(), "10 kB");
  EXPECT_EQ(proc.find("VmHWM"), nullptr);
  EXPECT_EQ(proc.find("Name"), nullptr);
  std::filesystem::remove(status);
  // No status file at all: the report still answers, with an empty proc object.
  const base::json::Value bare = routes::diagnostics::memory_report("/nonexistent/status");
  EXPECT_TRUE(bare.find("proc")->as_object().empty());
}

}  // namespace
}  // namespace fenra::server
