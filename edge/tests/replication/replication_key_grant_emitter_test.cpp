// The key-grant emitter: what each pass calls and how it fails, how a pass is reported, and
// when the task runs one (at start, after a debounced wake, on the backstop tick, never after a
// shutdown). The task cases run over a scripted emission that records when each pass began;
// every timing check is a lower bound, which a slow machine cannot break.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/key_grant_emitter.hpp"

namespace fenra::edge::replication {
namespace {

namespace kg = federation::key_grants;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks a single emission pass through run_emission_pass, then the background task that decides
// when passes run. ScriptedEmission plays the engine: it logs each call, keeps a ledger of dirty
// axes that emissions shrink, and can be told to fail, to answer differently or to hold a pass
// inside its listing. The pass tests compare the returned result, the call log and what is left in
// the ledger. The task tests go through Running, which ties the scripted emission to a wake and a
// shutdown, and judge the task by the recorded pass starts and by its log events.
constexpr std::string_view kTarget = "fenra_edge::replication::key_grant_emitter";

bool eventually(const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + 45s;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Axes made here differ in the epoch number alone, so the same number gives an equal axis, which
// the ledger and the name lookups below rely on.
kg::KeyGrantAxis epoch(std::uint64_t n) { return kg::key_grant_axis::Epoch{"c1", "node", n}; }

// The engine's side, scripted: a ledger of dirty axes that an emission marks, failures to inject
// per step, and a gate that holds a pass inside its listing until the test opens it.
class ScriptedEmission final : public KeyGrantEmission {
 public:
  // Taken at a pass's first call, so it marks when the pass began and says nothing about whether
  // it has ended.
  struct PassStart {
    SweepMode pass;
    Clock::time_point at;
  };

  // A Sweep opens with this call, so its start is recorded here. Recording comes before the throw,
  // so a pass that fails at this step is still counted.
  void resolve_minter_sentinel() const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("sentinel");
    starts_.push_back({SweepMode::Sweep, Clock::now()});
    if (sentinel_error) throw std::runtime_error(*sentinel_error);
  }
  std::string federation_key_id_of() const override {
    std::lock_guard lock(mutex_);
    // A DirtyOnly pass has no sentinel step and opens with this call. When the last logged call is
    // the sentinel, this belongs to a Sweep that is already recorded, and a second start would
    // count that pass twice.
    if (calls_.empty() || calls_.back() != "sentinel")
      starts_.push_back({SweepMode::DirtyOnly, Clock::now()});
    calls_.push_back("key");
    if (key_error) throw std::runtime_error(*key_error);
    return "node";
  }
  // Logged before the throw, as in the other steps, so the call list shows the failing step as its
  // last entry when the pass stops there.
  void grant_current_epochs_to_unkeyed_members(const std::string& node) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("catch-up:" + node);
    if (catch_up_error) throw std::runtime_error(*catch_up_error);
  }
  void rewrap_own_epochs_to_member_devices(const std::string& node,
                                           const base::Instant&) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("rewrap:" + node);
    if (rewrap_error) throw std::runtime_error(*rewrap_error);
  }
  std::vector<kg::KeyGrantAxis> list_key_grant_dirty(const std::string& node) const override {
    std::unique_lock lock(mutex_);
    calls_.push_back("list:" + node);
    // Counted and announced before the wait, so wait_listings returns while the pass is still held
    // at the gate.
    ++listings_;
    changed_.notify_all();
    // The wait gives up the mutex, so a test can change the ledger or open the gate meanwhile.
    // Without hold() the condition is already true and the call goes straight on.
    changed_.wait(lock, [&] { return !held_; });
    if (list_error) throw std::runtime_error(*list_error);
    // The pass gets a copy, so erasing from the ledger during emission does not disturb the list
    // it is working through.
    return dirty_;
  }
  // A scripted failure throws before the ledger is touched, so the axis stays dirty. Otherwise the
  // axis is removed first and then answered, so one answered with Deferred or SkippedStaleEpoch is
  // not listed again either.
  records::KeyGrantEmitOutcome emit_key_grant(const kg::KeyGrantAxis& axis) const override {
    std::lock_guard lock(mutex_);
    const std::string name = kg::key_grant_axis_debug(axis);
    calls_.push_back("emit:" + name);
    if (auto failure = emit_failures_.find(name); failure != emit_failures_.end()) {
      // Copied out because the erase below destroys the entry that holds the text.
      const std::string text = failure->second;
      emit_failures_.erase(failure);  // fails once
      throw std::runtime_error(text);
    }
    std::erase(dirty_, axis);
    if (auto answer = answers_.find(name); answer != answers_.end()) return answer->second;
    ++emitted_;
    return records::key_grant_emit_outcome::Emitted{records::Inserted{}};
  }

  void owe(const kg::KeyGrantAxis& axis) {
    std::lock_guard lock(mutex_);
    dirty_.push_back(axis);
  }
  void fail_emission_once(const kg::KeyGrantAxis& axis, std::string text) {
    std::lock_guard lock(mutex_);
    emit_failures_[kg::key_grant_axis_debug(axis)] = std::move(text);
  }
  void holds_no_wrap_for(const kg::KeyGrantAxis& axis) {
    answers(axis, records::key_grant_emit_outcome::Deferred{"no wrap"});
  }
  // The axis is answered with `outcome` in place of an emitted set.
  void answers(const kg::KeyGrantAxis& axis, records::KeyGrantEmitOutcome outcome) {
    std::lock_guard lock(mutex_);
    // Unlike a scripted failure, an answer stays in place for later attempts, and a second one for
    // the same axis replaces it.
    answers_.insert_or_assign(kg::key_grant_axis_debug(axis), std::move(outcome));
  }
  // Passes entering their listing from now on wait there until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      // The inner scope ends the lock before the notify, so a woken pass does not have to wait for
      // this thread to let go of the mutex.
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `n` listings have begun.
  bool wait_listings(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The count runs over the life of the object, so n is a total since construction, not a number
    // of further listings.
    return changed_.wait_for(lock, 45s, [&] { return listings_ >= n; });
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<PassStart> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  // Counts passes begun, including one that is still running or held.
  std::size_t pass_count() const { return starts().size(); }
  std::vector<kg::KeyGrantAxis> dirty() const {
    std::lock_guard lock(mutex_);
    return dirty_;
  }

  // Tests write these without the mutex, so they must be set before a pass can run on another
  // thread.
  std::optional<std::string> sentinel_error, key_error, catch_up_error, rewrap_error, list_error;

 private:
  mutable std::mutex mutex_;
  // Serves both the held pass and a test waiting for listings, hence notify_all in both places.
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> calls_;       // guarded by mutex_
  mutable std::vector<PassStart> starts_;        // guarded by mutex_
  mutable std::vector<kg::KeyGrantAxis> dirty_;  // guarded by mutex_
  mutable std::map<std::string, std::string> emit_failures_;
  std::map<std::string, records::KeyGrantEmitOutcome> answers_;
  mutable std::size_t listings_ = 0;
  mutable std::uint64_t emitted_ = 0;
  bool held_ = false;
};

// A capture also takes lines from other targets, such as the warnings the catch-up walk logs under
// fenra_persist::engine, so events are picked by target before they are counted.
std::vector<base::log::Event> emitter_events(const base::log::Capture& capture) {
  std::vector<base::log::Event> out;
  for (base::log::Event& e : capture.events())
    if (e.target == kTarget) out.push_back(std::move(e));
  return out;
}

// An absent field gives nullopt, which keeps it apart from a field with an empty value.
std::optional<std::string> field(const base::log::Event& event, std::string_view name) {
  for (const auto& f : event.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

// ---- one pass ----

TEST(KeyGrantEmissionPass, EachPassCallsItsStepsInOrderAndCountsTheSetsEmitted) {
  ScriptedEmission emission;
  emission.owe(epoch(1));
  emission.owe(epoch(2));
  emission.owe(epoch(3));
  emission.owe(epoch(5));
  emission.holds_no_wrap_for(epoch(2));  // skipped silently, not counted
  // Only a set that went out counts, whatever else the attempt answered.
  emission.answers(epoch(5), records::key_grant_emit_outcome::SkippedStaleEpoch{6});
  // Four axes are owed; 2 is deferred and 5 skipped as stale, so 1 and 3 make the count 2. The
  // call list shows that all four were still attempted, in ledger order.
  EXPECT_EQ(run_emission_pass(emission, SweepMode::Sweep), EmissionPassResult(2u));
  const std::string e1 = "emit:" + kg::key_grant_axis_debug(epoch(1));
  const std::string e2 = "emit:" + kg::key_grant_axis_debug(epoch(2));
  const std::string e3 = "emit:" + kg::key_grant_axis_debug(epoch(3));
  const std::string e5 = "emit:" + kg::key_grant_axis_debug(epoch(5));
  EXPECT_EQ(emission.calls(),
            (std::vector<std::string>{"sentinel", "key", "catch-up:node", "rewrap:node",
                                      "list:node", e1, e2, e3, e5}));

  ScriptedEmission dirty_only;
  dirty_only.owe(epoch(4));
  EXPECT_EQ(run_emission_pass(dirty_only, SweepMode::DirtyOnly), EmissionPassResult(1u));
  // Against the Sweep above, the sentinel and the device re-wrap are missing; the catch-up runs in
  // both kinds of pass.
  EXPECT_EQ(dirty_only.calls(),
            (std::vector<std::string>{"key", "catch-up:node", "list:node",
                                      "emit:" + kg::key_grant_axis_debug(epoch(4))}));
  // Nothing owed: nothing emitted, no failure.
  EXPECT_EQ(run_emission_pass(dirty_only, SweepMode::DirtyOnly), EmissionPassResult(0u));
}

TEST(KeyGrantEmissionPass, AStepFailureEndsThePassBeforeAnythingIsEmitted) {
  struct Case {
    SweepMode pass;
    // A pointer to member lets each row of the table choose which step's error to set.
    std::optional<std::string> ScriptedEmission::*step;
    std::string text;
    std::vector<std::string> calls;
  };
  // The expected text is the whole failure, prefix included. The prefix for a missing key depends
  // on the kind of pass: "this engine's key" in a Sweep, "emit_pending_key_grants" in a DirtyOnly.
  const std::vector<Case> cases = {
      {SweepMode::Sweep,
       &ScriptedEmission::sentinel_error,
       "backend: V145 minter sentinel (#848): rows left",
       {"sentinel"}},
      {SweepMode::Sweep,
       &ScriptedEmission::key_error,
       "backend: this engine's key: no signer",
       {"sentinel", "key"}},
      {SweepMode::DirtyOnly,
       &ScriptedEmission::key_error,
       "backend: emit_pending_key_grants: no signer",
       {"key"}},
      {SweepMode::Sweep,
       &ScriptedEmission::list_error,
       "backend: key_grant ledger: disk gone",
       {"sentinel", "key", "catch-up:node", "rewrap:node", "list:node"}},
      {SweepMode::DirtyOnly,
       &ScriptedEmission::list_error,
       "backend: key_grant ledger: disk gone",
       {"key", "catch-up:node", "list:node"}},
  };
  for (const Case& c : cases) {
    ScriptedEmission emission;
    emission.owe(epoch(1));
    // The step throws just the part after the last ": ", for example "rows left" in the first
    // case, so the comparison proves that the pass put the rest in front.
    const std::string cause = c.text.substr(c.text.rfind(": ") + 2);
    emission.*c.step = cause;
    EXPECT_EQ(run_emission_pass(emission, c.pass), EmissionPassResult(c.text)) << c.text;
    EXPECT_EQ(emission.calls(), c.calls) << c.text;
    EXPECT_EQ(emission.dirty().size(), 1u) << c.text;
  }
}

TEST(KeyGrantEmissionPass, AFailingEmissionLeavesItAndTheAxesAfterItForTheNextPass) {
  ScriptedEmission emission;
  for (std::uint64_t n : {1, 2, 3}) emission.owe(epoch(n));
  emission.fail_emission_once(epoch(2), "attestation emission failed: key_grant set for c1/2");
  // The emission's own text, with nothing in front of it.
  EXPECT_EQ(run_emission_pass(emission, SweepMode::DirtyOnly),
            EmissionPassResult("attestation emission failed: key_grant set for c1/2"));
  // Axis 1 went out before the failure, 2 threw and 3 was never tried, so two remain. The failure
  // fires once, which is why the next pass emits both.
  EXPECT_EQ(emission.dirty(), (std::vector<kg::KeyGrantAxis>{epoch(2), epoch(3)}));
  for (const std::string& call : emission.calls())
    EXPECT_NE(call, "emit:" + kg::key_grant_axis_debug(epoch(3)));
  EXPECT_EQ(run_emission_pass(emission, SweepMode::DirtyOnly), EmissionPassResult(2u));
  EXPECT_TRUE(emission.dirty().empty());
}

// These two walks differ from the steps above: their errors become a warning and the pass goes on
// to list and emit, so the owed axis still counts as 1.
TEST(KeyGrantEmissionPass, AFailingCatchUpOrRewrapWalkIsLoggedAndThePassStillEmits) {
  struct Case {
    SweepMode pass;
    std::optional<std::string> ScriptedEmission::*step;
    std::string error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {SweepMode::Sweep, &ScriptedEmission::rewrap_error, "device re-wrap (#916): no roster",
       "member-device re-wrap sweep failed (#916)"},
      {SweepMode::Sweep, &ScriptedEmission::catch_up_error, "no master key",
       "member epoch catch-up failed (#916)"},
      {SweepMode::DirtyOnly, &ScriptedEmission::catch_up_error, "no master key",
       "member epoch catch-up failed (#916)"},
  };
  for (const Case& c : cases) {
    ScriptedEmission emission;
    emission.owe(epoch(1));
    emission.*c.step = c.error;
    base::log::Capture capture;
    EXPECT_EQ(run_emission_pass(emission, c.pass), EmissionPassResult(1u)) << c.message;
    // The events are not filtered by target, so a size of 1 also shows that the pass itself logs
    // nothing.
    const std::vector<base::log::Event> events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].target, "fenra_persist::engine");
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].fields, (std::vector<base::log::EventField>{{"error", c.error}}));
  }
}

TEST(KeyGrantEmissionPass, TheBackstopPeriodIsAtLeastATenthOfASecond) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> cases = {
      {0ns, 100ms}, {50ms, 100ms}, {100ms, 100ms}, {150ms, 150ms}, {30s, 30s}};
  for (const auto& [configured, period] : cases)
    EXPECT_EQ(key_grant_emitter_period(configured), period) << configured.count();
}

// ---- the task ----

struct Running {
  std::shared_ptr<ScriptedEmission> emission = std::make_shared<ScriptedEmission>();
  std::shared_ptr<KeyGrantWake> wake = std::make_shared<KeyGrantWake>();
  // Optional, so a test can destroy the sender without sending, which is another way to shut the
  // task down.
  std::optional<ShutdownSender> shutdown{std::in_place};
  // Declared after the emission, the wake and the shutdown, so it is destroyed before them.
  std::unique_ptr<KeyGrantEmitterTask> task;

  // Set this before start(), which passes it into the task's configuration.
  std::function<void()> on_emitted;

  // With the default period of 30 s no tick falls due within the short waits of most tests, so a
  // second pass there must come from a wake.
  void start(std::chrono::nanoseconds period = 30s, std::chrono::nanoseconds debounce = 250ms) {
    task = start_key_grant_emitter(
        KeyGrantEmitterConfig{emission, wake, debounce, period, on_emitted},
        shutdown->subscribe());
    ASSERT_TRUE(task);
  }
  // True as soon as the n-th pass has begun; that pass may not have listed or emitted anything
  // yet.
  bool passes(std::size_t n) {
    return eventually([&] { return emission->pass_count() >= n; });
  }
  bool ends() {
    return eventually([&] { return task->finished(); });
  }
};

TEST(KeyGrantEmitterTask, WithoutAnEmissionNoTaskIsStarted) {
  EXPECT_EQ(
      start_key_grant_emitter(KeyGrantEmitterConfig{nullptr, std::make_shared<KeyGrantWake>()},
                              ShutdownSender().subscribe()),
      nullptr);
}

TEST(KeyGrantEmitterTask, TheStartRunsOneSweepAtOnceAndThenWaits) {
  Running r;
  r.start();
  ASSERT_TRUE(r.passes(1));
  EXPECT_EQ(r.emission->starts()[0].pass, SweepMode::Sweep);
  // No tick is due for 30 s and nothing woke the task.
  std::this_thread::sleep_for(400ms);
  // The 400 ms pause is longer than the 250 ms debounce, so a sweep set off by a stray wake would
  // have shown up by now.
  EXPECT_EQ(r.emission->pass_count(), 1u);
}

TEST(KeyGrantEmitterTask, EachPassIsReportedOnceAndAnEmptyOneNotAtAll) {
  base::log::Capture capture;
  Running r;
  r.emission->owe(epoch(1));
  r.emission->owe(epoch(2));
  r.start();
  ASSERT_TRUE(r.passes(1));
  ASSERT_TRUE(eventually([&] { return emitter_events(capture).size() == 1; }));

  // Owed after the first report has been seen, because passes(1) already holds before the first
  // pass lists, and that pass could otherwise take this axis too.
  r.emission->owe(epoch(3));
  r.emission->fail_emission_once(epoch(3), "attestation emission failed: no signer");
  r.wake->notify();
  ASSERT_TRUE(eventually([&] { return emitter_events(capture).size() == 2; }));

  r.wake->notify();  // this Sweep emits the retried axis
  ASSERT_TRUE(eventually([&] { return emitter_events(capture).size() == 3; }));
  r.wake->notify();  // and this one finds nothing owed
  ASSERT_TRUE(r.passes(4));
  r.shutdown->send();
  // A running pass finishes before the task ends, so the events read below are final: four passes,
  // of which the empty last one left no report.
  ASSERT_TRUE(r.ends());

  const std::vector<base::log::Event> events = emitter_events(capture);
  ASSERT_EQ(events.size(), 3u);
  const std::string emitted =
      "pending KeyGrant sets emitted \u2014 re-wraps and failed emissions are on the wire "
      "(FenraPersist#916, FenraEdge#768)";
  EXPECT_EQ(events[0].level, base::log::Level::kInfo);
  EXPECT_EQ(events[0].message, emitted);
  EXPECT_EQ(events[0].fields,
            (std::vector<base::log::EventField>{{"sets", "2"}, {"pass", "Sweep"}}));
  EXPECT_EQ(events[1].level, base::log::Level::kWarn);
  EXPECT_EQ(events[1].message,
            "pending KeyGrant emission failed; the dirty epochs stay dirty and the next wake or "
            "backstop tick retries (FenraEdge#768)");
  EXPECT_EQ(events[1].fields,
            (std::vector<base::log::EventField>{{"error", "attestation emission failed: no signer"},
                                                {"pass", "Sweep"}}));
  EXPECT_EQ(events[2].message, emitted);
  EXPECT_EQ(field(events[2], "sets"), "1");
}

// The sets a pass emitted are handed on at once; a pass that emitted none, or failed before
// it emitted any, hands nothing on.
TEST(KeyGrantEmitterTask, APassThatEmittedHandsItsSetsOnAtOnce) {
  base::log::Capture quiet;
  Running r;
  // Atomic because the task calls the hook while the test thread polls the count.
  std::atomic<int> handed{0};
  r.on_emitted = [&] { ++handed; };
  r.emission->owe(epoch(1));
  r.start();
  ASSERT_TRUE(eventually([&] { return handed.load() == 1; }));

  r.wake->notify();  // nothing owed
  ASSERT_TRUE(r.passes(2));
  r.emission->owe(epoch(2));
  r.emission->fail_emission_once(epoch(2), "no signer");
  r.wake->notify();
  ASSERT_TRUE(r.passes(3));
  r.wake->notify();  // the retry emits it
  ASSERT_TRUE(eventually([&] { return handed.load() == 2; }));
  r.shutdown->send();
  ASSERT_TRUE(r.ends());
  // Four passes ran: the first and the last emitted one set each, the second found nothing and the
  // third failed, so the hook ran twice.
  EXPECT_EQ(handed.load(), 2);
}

TEST(KeyGrantEmitterTask, ABurstOfWakesGivesOneSweep) {
  constexpr auto kDebounce = 400ms;
  Running r;
  r.start(30s, kDebounce);
  ASSERT_TRUE(r.passes(1));
  // Taken before the first notify, so the measured gap cannot come out shorter than the debounce
  // itself.
  const Clock::time_point first = Clock::now();
  for (int i = 0; i < 10; ++i) r.wake->notify();
  // If the burst took longer than 200 ms of the 400 ms debounce, a second sweep could be
  // legitimate and the count below would prove nothing.
  ASSERT_LT(Clock::now() - first, kDebounce / 2) << "the whole burst falls inside the debounce";
  ASSERT_TRUE(r.passes(2));
  std::this_thread::sleep_for(kDebounce * 5 / 2);  // past another debounce: no second pass follows
  const auto starts = r.emission->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].pass, SweepMode::Sweep);
  EXPECT_GE(starts[1].at - first, kDebounce);
}

TEST(KeyGrantEmitterTask, AWakeDuringAPassGivesOneMoreSweepAfterTheDebounce) {
  Running r;
  r.emission->hold();
  r.start();
  // The first pass is now held in its listing, so both wakes are certain to arrive while it runs.
  ASSERT_TRUE(r.emission->wait_listings(1));
  r.wake->notify();
  r.wake->notify();
  // Read before the gate opens, so the pass cannot have ended earlier than this and the lower
  // bound holds.
  const Clock::time_point released = Clock::now();
  r.emission->release();
  ASSERT_TRUE(r.passes(2));
  const auto starts = r.emission->starts();
  EXPECT_EQ(starts[1].pass, SweepMode::Sweep);
  // The pass ended after the release; the next one waited out the debounce after it.
  EXPECT_GE(starts[1].at - released, 250ms);
  std::this_thread::sleep_for(700ms);
  // 700 ms covers more than two debounces, so the second wake would have had time to cause a third
  // pass if the two were not merged.
  EXPECT_EQ(r.emission->pass_count(), 2u);
}

TEST(KeyGrantEmitterTask, ATickMissedDuringALongPassFiresOnceThenTheScheduleRestarts) {
  constexpr auto kPeriod = 400ms;
  Running r;
  r.emission->hold();
  r.start(kPeriod);
  ASSERT_TRUE(r.emission->wait_listings(1));
  // The wait is 1400 ms, and ticks fall due at 400, 800 and 1200 ms.
  std::this_thread::sleep_for(3 * kPeriod + 200ms);  // three ticks fall due during the pass
  const Clock::time_point released = Clock::now();
  r.emission->release();
  ASSERT_TRUE(r.passes(3));
  const auto starts = r.emission->starts();
  EXPECT_EQ(starts[1].pass, SweepMode::DirtyOnly);
  EXPECT_EQ(starts[2].pass, SweepMode::DirtyOnly);
  // One tick for the three missed, then a full period from the moment it fired.
  EXPECT_GE(starts[2].at - released, kPeriod);
}

TEST(KeyGrantEmitterTask, AShortPeriodIsRaisedToATenthOfASecond) {
  for (const std::chrono::nanoseconds configured :
       {std::chrono::nanoseconds(0), std::chrono::nanoseconds(50ms)}) {
    Running r;
    const Clock::time_point started = Clock::now();
    r.start(configured);
    // Four passes are the opening sweep and three ticks, so the third tick must come at least 300
    // ms after the start.
    ASSERT_TRUE(r.passes(4)) << configured.count();
    // Dropping the task joins it, so no further start is added between this point and the reading
    // below.
    r.task.reset();
    const auto starts = r.emission->starts();
    EXPECT_EQ(starts[0].pass, SweepMode::Sweep);
    // The k-th tick is due no sooner than k periods after the start.
    for (std::size_t k = 1; k < starts.size(); ++k) {
      EXPECT_EQ(starts[k].pass, SweepMode::DirtyOnly);
      EXPECT_GE(starts[k].at - started, static_cast<int>(k) * 100ms)
          << configured.count() << " tick " << k;
    }
  }
}

TEST(KeyGrantEmitterTask, AShutdownWhileWaitingEndsTheTaskWithoutAnotherPass) {
  // Sending the shutdown and destroying its sender must have the same effect.
  for (const bool drop_sender : {false, true}) {
    Running r;
    r.start();
    ASSERT_TRUE(r.passes(1));
    if (drop_sender) {
      r.shutdown.reset();
    } else {
      r.shutdown->send();
    }
    ASSERT_TRUE(r.ends()) << drop_sender;
    // Notified after the end, to show that a finished task does not take up a wake.
    r.wake->notify();
    r.task->join();
    EXPECT_EQ(r.emission->pass_count(), 1u) << drop_sender;
  }
}

TEST(KeyGrantEmitterTask, AShutdownDuringTheDebounceEndsTheTaskWithoutThePendingPass) {
  Running r;
  // With a debounce of an hour the pending pass cannot fall due, so the task ending within the 45
  // s limit shows that the shutdown cuts the wait short.
  r.start(30s, 1h);
  ASSERT_TRUE(r.passes(1));
  r.wake->notify();
  r.shutdown->send();
  ASSERT_TRUE(r.ends());
  EXPECT_EQ(r.emission->pass_count(), 1u);
}

TEST(KeyGrantEmitterTask, AShutdownDuringAPassLetsThePassFinishAndBeReported) {
  base::log::Capture capture;
  Running r;
  r.emission->owe(epoch(1));
  r.emission->hold();
  r.start();
  ASSERT_TRUE(r.emission->wait_listings(1));
  r.shutdown->send();
  // Gives the task time to act on the shutdown; it must still be unfinished, because its pass is
  // held in the listing.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(r.task->finished());
  r.emission->release();
  ASSERT_TRUE(r.ends());
  EXPECT_EQ(r.emission->pass_count(), 1u);
  EXPECT_TRUE(r.emission->dirty().empty());
  // The pass listed and emitted its axis after the shutdown, and its report was still logged.
  EXPECT_EQ(emitter_events(capture).size(), 1u);
}

TEST(KeyGrantEmitterTask, DroppingTheHandleAbortsAnIdleTask) {
  Running r;
  r.start();
  ASSERT_TRUE(r.passes(1));
  r.task.reset();  // aborts and joins; the shutdown was never sent
  r.wake->notify();
  // Longer than the 250 ms debounce, so a task that was still alive would have begun a pass on the
  // wake above.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(r.emission->pass_count(), 1u);
}

}  // namespace
}  // namespace fenra::edge::replication
