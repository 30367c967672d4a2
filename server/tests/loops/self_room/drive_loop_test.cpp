// The self room drive loop over a fake drive tick: what is logged for a run of outcomes, a tick
// that hangs past its bound, and the two ways the loop ends.

#include "loops/self_room/drive_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::loops::self_room {
namespace {

using namespace std::chrono_literals;
using K = SelfRoomDriveOutcome::Kind;
namespace log = base::log;

// The count and the text are read according to the kind: the count as members or devices changed,
// the text as the handler's name or the failure's detail.
SelfRoomDriveOutcome tick(K kind, std::uint64_t count = 0, std::optional<std::string> text = std::nullopt) {
  return {kind, count, std::move(text)};
}

// Turns the loop's own log events into short strings, so a whole run can be compared with a list.
// Events of other targets are dropped, the two long warning texts are shortened, and a field
// without a value shows as empty.
std::vector<std::string> lines_of(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const log::Event& event : capture.events()) {
    if (event.target != kLoopTarget) continue;
    std::string line = event.level == log::Level::kWarn ? "WARN " : "INFO ";
    line += event.message == kTickAbandoned ? "abandoned"
            : event.message == kTickFailed  ? "failed"
                                            : event.message;
    for (const log::EventField& field : event.fields) line += " " + field.name + "=" + field.value.value_or("");
    out.push_back(line);
  }
  return out;
}

TEST(SelfRoomDriveOutcome, DebugTextNamesTheVariantAndItsValue) {
  struct Case {
    SelfRoomDriveOutcome outcome;
    std::string text;
  };
  // The same optional text is rendered in two ways: NotHandledHere prints it as Some or None, and
  // Failed prints it bare but quoted, with inner quotes escaped.
  const std::vector<Case> cases = {
      {tick(K::NoOwner), "NoOwner"},
      {tick(K::NotInRoster), "NotInRoster"},
      {tick(K::SoleDevice), "SoleDevice"},
      {tick(K::Created, 1), "Created { members: 1 }"},
      {tick(K::PublishedKeyPackage), "PublishedKeyPackage"},
      {tick(K::Joined, 3), "Joined { members: 3 }"},
      {tick(K::Added, 1), "Added(1)"},
      {tick(K::Removed, 2), "Removed(2)"},
      {tick(K::Abandoned), "Abandoned"},
      {tick(K::NotHandledHere, 0, "node-b"), "NotHandledHere { handler: Some(\"node-b\") }"},
      {tick(K::NotHandledHere), "NotHandledHere { handler: None }"},
      {tick(K::Idle), "Idle"},
      {tick(K::Failed, 0, "no \"store\""), "Failed(\"no \\\"store\\\"\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.outcome), c.text);
  // The second argument asks for the multi-line form, with four spaces of indent and a comma after
  // the last item.
  EXPECT_EQ(debug_text(tick(K::Joined, 3), true), "Joined {\n    members: 3,\n}");
  EXPECT_EQ(debug_text(tick(K::Added, 1), true), "Added(\n    1,\n)");
  // The longest a single tick may take at the real period, two minutes.
  EXPECT_EQ(kDrivePeriod * kTickBoundPeriods, 120s);
}

TEST(OutcomeReporter, QuietOutcomesAreLoggedOnlyWhenTheyChangeAndFailuresEveryTime) {
  struct Case {
    const char* name;
    std::vector<SelfRoomDriveOutcome> outcomes;
    std::vector<std::string> logged;
  };
  // A quiet outcome is compared as a whole with the one before it, so a new handler name is a
  // change even though the kind is the same. A failure also replaces the remembered outcome, which
  // is why an idle after it is logged again. Added and Joined are logged on each occurrence, even
  // when repeated.
  const std::vector<Case> cases = {
      {"ten idles", std::vector<SelfRoomDriveOutcome>(10, tick(K::Idle)), {"INFO self room drive tick=Idle"}},
      {"idle, added, idle",
       {tick(K::Idle), tick(K::Added, 1), tick(K::Idle)},
       {"INFO self room drive tick=Idle", "INFO self room drive tick=Added(1)",
        "INFO self room drive tick=Idle"}},
      {"not handled here by two handlers",
       {tick(K::NotHandledHere, 0, "a"), tick(K::NotHandledHere, 0, "b")},
       {"INFO self room drive tick=NotHandledHere { handler: Some(\"a\") }", "INFO self room drive tick=NotHandledHere { handler: Some(\"b\") }"}},
      {"not handled here by one handler",
       {tick(K::NotHandledHere, 0, "a"), tick(K::NotHandledHere, 0, "a")},
       {"INFO self room drive tick=NotHandledHere { handler: Some(\"a\") }"}},
      {"nobody, then nobody",
       {tick(K::NotHandledHere), tick(K::NotHandledHere), tick(K::NotHandledHere, 0, "a")},
       {"INFO self room drive tick=NotHandledHere { handler: None }", "INFO self room drive tick=NotHandledHere { handler: Some(\"a\") }"}},
      {"two equal failures",
       {tick(K::Failed, 0, "x"), tick(K::Failed, 0, "x")},
       {"WARN failed detail=x", "WARN failed detail=x"}},
      {"a failure between two idles",
       {tick(K::Idle), tick(K::Failed, 0, "x"), tick(K::Idle)},
       {"INFO self room drive tick=Idle", "WARN failed detail=x", "INFO self room drive tick=Idle"}},
      {"repeated changes are not quiet",
       {tick(K::Added, 1), tick(K::Added, 1), tick(K::Joined, 2), tick(K::Joined, 2)},
       {"INFO self room drive tick=Added(1)", "INFO self room drive tick=Added(1)",
        "INFO self room drive tick=Joined { members: 2 }", "INFO self room drive tick=Joined { members: 2 }"}},
      {"steady kinds",
       {tick(K::NoOwner), tick(K::NoOwner), tick(K::NotInRoster), tick(K::SoleDevice),
        tick(K::SoleDevice), tick(K::PublishedKeyPackage), tick(K::PublishedKeyPackage)},
       {"INFO self room drive tick=NoOwner", "INFO self room drive tick=NotInRoster",
        "INFO self room drive tick=SoleDevice", "INFO self room drive tick=PublishedKeyPackage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture and the reporter are new for each case, so no remembered outcome carries over
    // into the next.
    log::Capture capture;
    OutcomeReporter reporter;
    for (const SelfRoomDriveOutcome& outcome : c.outcomes) reporter.report(outcome);
    EXPECT_EQ(lines_of(capture), c.logged);
    // The last outcome is remembered even when it was not logged; otherwise the next comparison
    // would be made against an older one.
    EXPECT_EQ(reporter.last(), c.outcomes.back());
  }
}

// A drive tick that hands out scripted outcomes, one per call, and counts its calls.
struct ScriptedTick {
  // Guards the script and the call count, which the ticks change while the test thread reads the
  // count.
  std::mutex mutex;
  // Once this runs out, further calls return Idle, so the loop can go on ticking for as long as a
  // test needs.
  std::deque<SelfRoomDriveOutcome> script;
  int calls = 0;
  bool hang_first = false;  // the first call blocks until the loop abandons it

  // The returned function keeps a pointer to this object, which must therefore outlive the loop's
  // calls.
  DriveTick fn() {
    return [this](const std::atomic<bool>& abandoned) {
      bool hang = false;
      SelfRoomDriveOutcome next = tick(K::Idle);
      {
        // The lock covers the bookkeeping only. Holding it through a hang would block both count()
        // and the next tick.
        std::lock_guard lock(mutex);
        ++calls;
        hang = hang_first && calls == 1;
        // A hanging call takes nothing from the script, so the first scripted outcome goes to the
        // tick after it.
        if (!hang && !script.empty()) {
          next = script.front();
          script.pop_front();
        }
      }
      if (hang) {
        // Nothing tells a tick it was abandoned: it looks at the flag, as a real one would.
        test_support::eventually([&] { return abandoned.load(); }, 60s);
        // The count of 99 appears in no expected list, so this outcome would stand out if the loop
        // ever reported it.
        return tick(K::Added, 99);  // discarded: the loop has stopped waiting
      }
      return next;
    };
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

using test_support::eventually;

TEST(DriveSelfRoom, TicksOnItsCadenceReportsChangesAndStopsOnTheSignal) {
  log::Capture capture;
  ScriptedTick scripted;
  scripted.script = {tick(K::Idle), tick(K::Idle), tick(K::Created, 1), tick(K::Idle), tick(K::Idle)};
  WatchSender stop;
  // drive_self_room returns only when the loop ends, so it needs a thread of its own.
  std::thread loop([&] { drive_self_room({scripted.fn(), stop.subscribe(), 10ms}); });
  // Seven calls go past the five scripted outcomes, so those have been handled before the stop is
  // sent.
  ASSERT_TRUE(eventually([&] { return scripted.count() >= 7; }));
  stop.send(true);
  loop.join();
  std::vector<std::string> lines = lines_of(capture);
  // Seven or more ticks leave three outcome lines: the two leading idles merge into one, and so do
  // the idles after Created, however many there were.
  const std::vector<std::string> expected = {"INFO self room drive tick=Idle",
                                             "INFO self room drive tick=Created { members: 1 }",
                                             "INFO self room drive tick=Idle",
                                             "INFO self room drive stopped"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(stop.receiver_count(), 0u);  // the loop let go of its signal
}

TEST(DriveSelfRoom, AHangingTickIsAbandonedAtItsBoundAndTheNextTickRunsFresh) {
  log::Capture capture;
  ScriptedTick scripted;
  scripted.hang_first = true;
  scripted.script = {tick(K::Joined, 2)};
  WatchSender stop;
  const auto started = std::chrono::steady_clock::now();
  // With a period of 50 ms the bound is 200 ms, short enough for a test yet still measurable.
  std::thread loop([&] { drive_self_room({scripted.fn(), stop.subscribe(), 50ms}); });
  // The two lines awaited are the abandonment and the outcome of the tick after it.
  ASSERT_TRUE(eventually([&] { return lines_of(capture).size() >= 2; }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  stop.send(true);
  loop.join();
  const std::vector<std::string> lines = lines_of(capture);
  // The exact number is left open: once the script is empty, an Idle line may come in before the
  // stop. The last line is therefore taken with back().
  ASSERT_GE(lines.size(), 3u);
  // Bounded at four periods, reported in whole seconds of that bound (0 for 200 ms).
  EXPECT_EQ(lines[0], "WARN abandoned after_secs=0");
  EXPECT_EQ(lines[1], "INFO self room drive tick=Joined { members: 2 }");  // the hung tick's outcome never shows
  EXPECT_EQ(lines.back(), "INFO self room drive stopped");
  // The loop has to wait out the whole bound before it gives up on the tick.
  EXPECT_GE(elapsed, 200ms);
}

TEST(DriveSelfRoom, EndsWhileWaitingForItsNextTickAndWhenTheSignalIsDropped) {
  {
    log::Capture capture;
    ScriptedTick scripted;
    WatchSender stop;
    // With a period of an hour, only the signal can end the loop within the test.
    std::thread loop([&] { drive_self_room({scripted.fn(), stop.subscribe(), 3600s}); });
    ASSERT_TRUE(eventually([&] { return scripted.count() == 1; }));  // the first tick is at once
    const auto asked = std::chrono::steady_clock::now();
    stop.send(true);
    loop.join();
    // Sleeping out the period would take an hour, so a quick return shows that the signal wakes
    // the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    // The stop ends the wait without one more tick.
    EXPECT_EQ(scripted.count(), 1);
    EXPECT_EQ(lines_of(capture).back(), "INFO self room drive stopped");
  }
  {
    // A sender gone without sending true: a stop, not a spin.
    log::Capture capture;
    ScriptedTick scripted;
    // Held by pointer so that the sender can be destroyed while the loop still runs.
    auto stop = std::make_unique<WatchSender>();
    // Subscribed on this thread, so the receiver exists before the sender is dropped.
    WatchReceiver receiver = stop->subscribe();
    std::thread loop([&] { drive_self_room({scripted.fn(), receiver, 3600s}); });
    ASSERT_TRUE(eventually([&] { return scripted.count() == 1; }));
    stop.reset();
    // Returns only if the loop takes the lost sender as a stop; otherwise the test would hang
    // here.
    loop.join();
    EXPECT_EQ(scripted.count(), 1);
    EXPECT_EQ(lines_of(capture).back(), "INFO self room drive stopped");
  }
}

}  // namespace
}  // namespace fenra::server::loops::self_room
