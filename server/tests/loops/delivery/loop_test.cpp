// The delivery reconcile loop: the back-off sequence as a table, and the running loop over a
// scripted pass: the first pass at once, a nudge during a pass worth exactly one more, the
// converged and no-peers lines only on change, each rooting verdict logged once per distinct
// (verdict, kind), a failing pass retried without ending the loop, a stall pause, and shutdown
// ending the loop (also during a back-off).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "node/config_plane/reconcile.hpp"
#include "loops/delivery/delivery_loop.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::loops::delivery {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
namespace json = base::json;

TEST(DeliveryLoop, BackoffDoublesToItsCeilingAndResetsOnSuccess) {
  const struct {
    std::chrono::seconds cadence;
    std::vector<std::pair<std::int64_t, bool>> steps;  // sleep, at_ceiling
  } cases[] = {
      {30s, {{30, false}, {60, false}, {120, false}, {240, true}, {300, true}, {300, true}}},
      {600s, {{600, true}, {600, true}}},
      {1s, {{1, false}, {2, false}}},
  };
  for (const auto& c : cases) {
    PassBackoff backoff(c.cadence);
    std::uint32_t n = 0;
    for (const auto& [sleep, at_ceiling] : c.steps) {
      const auto step = backoff.fail();
      EXPECT_EQ(step.sleep.count(), sleep) << c.cadence.count();
      EXPECT_EQ(step.at_ceiling, at_ceiling) << c.cadence.count() << " " << sleep;
      EXPECT_EQ(step.consecutive_failures, ++n);
    }
    backoff.succeed();
    EXPECT_EQ(backoff.fail().sleep, c.cadence);
  }
}

std::size_t count(const base::log::Capture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// A loop on its own thread over scripted answers; the cadence is long so only the first tick
// and the nudges drive passes.
struct Harness {
  WatchSender stop;
  std::shared_ptr<node::config_plane::ConfigWake> nudge = std::make_shared<node::config_plane::ConfigWake>();
  std::mutex mutex;
  std::deque<std::function<std::set<std::string>()>> script;  // guarded by mutex
  std::map<std::string, json::Value> verdicts;                // guarded by mutex
  std::vector<std::string> codes;                             // guarded by mutex
  std::atomic<int> passes{0};
  std::atomic<int> kicks{0};
  // While set, a pass that has started waits: the test holds a pass open for as long as it needs,
  // however slowly its own thread runs.
  bool hold = false;                 // guarded by mutex
  std::condition_variable released;  // hold turned false
  // Passes that reached their end (the degradation read that closes every good pass), and the
  // nudge's count of blocking waits as the last of them ended.
  int ended = 0;                   // guarded by mutex
  std::uint64_t waits_at_end = 0;  // guarded by mutex
  // Unset: the loop's own pause on the shutdown watch.
  std::function<bool(std::chrono::seconds)> pause;
  std::thread thread;

  void start(std::chrono::seconds cadence = 3600s) {
    DeliveryLoopArgs args(stop.subscribe());
    args.node_key_id = "node";
    args.cadence = cadence;
    args.nudge = nudge;
    args.pass = [this](const std::string& node) {
      EXPECT_EQ(node, "node");
      std::function<std::set<std::string>()> next;
      {
        std::lock_guard lock(mutex);
        if (!script.empty()) {
          next = script.front();
          if (script.size() > 1) script.pop_front();
        }
      }
      ++passes;
      {
        std::unique_lock lock(mutex);
        released.wait(lock, [this] { return !hold; });
      }
      return next ? next() : std::set<std::string>{};
    };
    args.consent_peers = [this](const std::string&) {
      std::lock_guard lock(mutex);
      std::vector<std::string> peers;
      for (const auto& [peer, verdict] : verdicts) peers.push_back(peer);
      return peers;
    };
    args.verdict = [this](const std::string& peer) {
      std::lock_guard lock(mutex);
      return verdicts.at(peer);
    };
    args.degradation_codes = [this] {
      std::lock_guard lock(mutex);
      ++ended;
      waits_at_end = nudge->waits();
      return codes;
    };
    args.kick = [this](std::string_view) { ++kicks; };
    args.pause = pause;
    thread = std::thread([args = std::move(args)]() mutable {
      federation_delivery_loop(std::move(args));
    });
  }
  void answer(std::set<std::string> peers) {
    std::lock_guard lock(mutex);
    script.push_back([peers] { return peers; });
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex);
    script.push_back([text]() -> std::set<std::string> { throw std::runtime_error(text); });
  }
  void set_hold(bool value) {
    {
      std::lock_guard lock(mutex);
      hold = value;
    }
    released.notify_all();
  }
  // True once every pass begun has ended and the loop has gone back to waiting for a nudge with
  // none pending: no pass comes until the test nudges again.
  bool idle() {
    std::lock_guard lock(mutex);
    return ended == passes && nudge->waits() > waits_at_end;
  }
  void finish() {
    stop.send(true);
    if (thread.joinable()) thread.join();
  }
  ~Harness() { finish(); }
};

json::Value verdict(std::string verdict, std::string kind = "") {
  json::Object out;
  if (!kind.empty()) out.push_back("kind", kind);
  out.push_back("verdict", verdict);
  return json::Value(std::move(out));
}

TEST(DeliveryLoop, PassesRunAtOnceAndOnNudgesAndLogOnlyChanges) {
  base::log::Capture capture;
  Harness h;
  h.answer({"peer-a"});
  h.verdicts["peer-a"] = verdict("confirmed");
  h.start();
  ASSERT_TRUE(eventually([&] { return h.passes == 1; })) << "the first pass waits for no tick";
  ASSERT_TRUE(eventually([&] { return count(capture, "converged to 1 consent peers") == 1; }));
  EXPECT_EQ(h.kicks, 1);  // gained a peer

  // Three nudges during one pass leave one stored permit: one more pass, not three.
  h.set_hold(true);
  h.nudge->notify();
  ASSERT_TRUE(eventually([&] { return h.passes == 2; }));
  h.nudge->notify();
  h.nudge->notify();
  h.nudge->notify();
  h.set_hold(false);
  ASSERT_TRUE(eventually([&] { return h.passes >= 3 && h.idle(); }));
  EXPECT_EQ(h.passes, 3);
  // An unchanged set logs nothing more; the verdict was logged once.
  EXPECT_EQ(count(capture, "converged to"), 1u);
  EXPECT_EQ(count(capture, "rooting verdict: CONFIRMED"), 1u);

  // confirmed -> rejected(K) -> confirmed logs two lines; another kind logs again.
  const auto nudged_pass = [&](json::Value next) {
    {
      std::lock_guard lock(h.mutex);
      h.verdicts["peer-a"] = std::move(next);
    }
    const int before = h.passes;
    h.nudge->notify();
    ASSERT_TRUE(eventually([&] { return h.passes > before && h.idle(); }));
  };
  nudged_pass(verdict("rejected", "K"));
  nudged_pass(verdict("confirmed"));
  nudged_pass(verdict("rejected", "K"));
  nudged_pass(verdict("rejected", "L"));
  EXPECT_EQ(count(capture, "rooting verdict: CONFIRMED"), 1u);
  EXPECT_EQ(count(capture, "rooting verdict: NOT confirmed"), 2u);
  std::size_t reports = 0;
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      reports += field.name == "report" &&
                 field.value == std::optional<std::string>("{\"kind\":\"L\",\"verdict\":\"rejected\"}");
    }
  }
  EXPECT_EQ(reports, 1u);

  // An empty set warns once; back to non-empty logs the converged line again.
  {
    std::lock_guard lock(h.mutex);
    h.script = {[] { return std::set<std::string>{}; }};
    h.verdicts.clear();
  }
  h.nudge->notify();
  ASSERT_TRUE(eventually([&] { return count(capture, "has NO consent peers") == 1; }));
  const int before = h.passes;
  h.nudge->notify();
  ASSERT_TRUE(eventually([&] { return h.passes > before && h.idle(); }));
  EXPECT_EQ(count(capture, "has NO consent peers"), 1u);
  h.finish();
  EXPECT_EQ(count(capture, "federation-delivery reconcile loop shutting down"), 1u);
}

TEST(DeliveryLoop, AFailingPassBacksOffAndTheLoopGoesOn) {
  base::log::Capture capture;
  std::mutex paused_mutex;
  std::vector<std::chrono::seconds> paused;  // guarded by paused_mutex
  Harness h;  // after what its pause writes to: its loop ends before they go
  h.pause = [&](std::chrono::seconds span) {
    std::lock_guard lock(paused_mutex);
    paused.push_back(span);
    return true;  // the span has passed
  };
  h.fail_with("directory gone");
  h.answer({"peer-a"});
  h.start(1s);
  // The failure sleeps one cadence, then the loop goes on: the next nudge (or tick) brings the
  // retried pass, which succeeds.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(paused_mutex);
    return !paused.empty();
  }));
  h.nudge->notify();
  ASSERT_TRUE(eventually([&] { return count(capture, "converged to 1 consent peers") == 1; }));
  {
    std::lock_guard lock(paused_mutex);
    EXPECT_EQ(paused, std::vector<std::chrono::seconds>{1s});
  }
  EXPECT_EQ(count(capture, "reconcile tick failed \u2014 backing off"), 1u);
  EXPECT_EQ(count(capture, "error=\"directory gone\" consecutive_failures=1 backoff_secs=1 "
                           "at_ceiling=false"),
            1u);
  h.finish();
}

TEST(DeliveryLoop, ShutdownDuringABackoffOrAStallEndsTheLoop) {
  {
    base::log::Capture capture;
    Harness h;
    h.fail_with("no transport");
    h.start(600s);
    ASSERT_TRUE(eventually([&] { return count(capture, "backing off") == 1; }));
    h.finish();
    EXPECT_EQ(count(capture, "reconcile loop shutting down (during backoff)"), 1u);
  }
  {
    base::log::Capture capture;
    Harness h;
    h.codes = {"resource.memory_pressure", "resource.io_stall"};
    h.answer({});
    h.start(600s);
    ASSERT_TRUE(eventually([&] { return h.passes == 1; }));
    // The stall pause ignores nudges: one cadence of rest. The loop waits on the shutdown watch
    // only while it pauses; a slice of that wait begun after the nudge shows the nudge left the
    // pause going.
    ASSERT_TRUE(eventually([&] { return h.stop.waits() > 0; }));
    h.nudge->notify();
    const std::uint64_t waits = h.stop.waits();
    ASSERT_TRUE(eventually([&] { return h.stop.waits() > waits; }));
    EXPECT_EQ(h.passes, 1);
    h.finish();
    EXPECT_EQ(count(capture, "shutting down"), 0u);  // a stall pause ends without a line
  }
  {
    // A memory-pressure code alone does not pause.
    Harness h;
    h.codes = {"resource.memory_pressure"};
    h.answer({});
    h.start(600s);
    ASSERT_TRUE(eventually([&] { return h.passes == 1; }));
    h.nudge->notify();
    EXPECT_TRUE(eventually([&] { return h.passes == 2; }));
  }
}

}  // namespace
}  // namespace fenra::server::loops::delivery
