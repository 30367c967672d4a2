// The core processor's hooks under panic isolation and their budget on a clock the test drives,
// the core-stall watchdog's measure and loop on a driven clock, and a started node that detaches
// a panicking processor and tells its host.

#include "../src/processor.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "bravindle/driver/node.hpp"
#include "fenra/base/log.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

namespace log = fenra::base::log;
using detail::ProcessorRegistry;
using detail::SteadyClock;
using namespace std::chrono_literals;

// What a hook does when called: return an output, throw, or lock the core again.
enum class Act { Return, ThrowError, ThrowInt, Relock };

// A processor that counts its calls and misbehaves on demand. on_tick performs its act on every
// call, while on_event does so only at the event numbered panic_at, counted from 1 across batches;
// 0 means no event triggers it.
struct ScriptedProcessor : CoreProcessor {
  ScriptedProcessor(NodeDriver* driver, Act on_tick_act, std::size_t panic_at_event = 0,
                    Act event_act = Act::Return)
      : driver_(driver), tick_act(on_tick_act), panic_at(panic_at_event), event_act(event_act) {}
  NodeOutput on_event(StdNodeCore&, const NodeEvent&) override {
    ++*events_seen;
    // The count is raised before this comparison, so with panic_at = 2 the second event is counted
    // and then throws, leaving *events_seen at 2.
    if (panic_at != 0 && *events_seen == panic_at) act(event_act);
    NodeOutput out;
    if (deadline) out.next_deadline_ms = deadline;
    return out;
  }
  // The tick is counted before the act runs, so a tick that throws still shows in ticks_seen. The
  // deadline is set only after the act returns: now_ms = 100 gives 140, and a throw yields no
  // deadline at all.
  NodeOutput on_tick(StdNodeCore&, std::uint64_t now_ms) override {
    ++*ticks_seen;
    act(tick_act);
    NodeOutput out;
    out.next_deadline_ms = now_ms + 40;
    return out;
  }
  void act(Act a) {
    switch (a) {
      case Act::Return:
        return;
      case Act::ThrowError:
        throw std::runtime_error("boom");
      case Act::ThrowInt:
        throw 7;
      // This only tests re-entrancy if the calling thread already holds the core mutex, as it does
      // inside run_event_hook. The second lock then throws, and that exception is what the
      // registry sees as the panic.
      case Act::Relock:
        (void)lock_recovering(driver_->core_mutex);
        return;
    }
  }
  // Not owned, and dereferenced only by Act::Relock, so a test that uses another act may pass
  // nullptr.
  NodeDriver* driver_;
  Act tick_act;
  std::size_t panic_at;
  Act event_act;
  // While this is empty, on_event returns an output with nothing in it, which run_event_hook
  // treats as no output.
  std::optional<std::uint64_t> deadline;
  // Shared with the test: the processor itself is destroyed when it is detached.
  std::shared_ptr<std::size_t> events_seen = std::make_shared<std::size_t>(0);
  std::shared_ptr<std::size_t> ticks_seen = std::make_shared<std::size_t>(0);
};

// A clock that advances by `step` every time it is read.
std::function<SteadyClock::time_point()> stepping_clock(SteadyClock::duration step) {
  // The time lives behind a shared_ptr so that copies of the returned std::function advance one
  // common clock. It starts at the epoch, and any two consecutive readings lie exactly `step`
  // apart, so code that reads it once before and once after a piece of work measures `step`.
  auto t = std::make_shared<SteadyClock::time_point>();
  return [t, step] {
    const auto now = *t;
    *t += step;
    return now;
  };
}

// Returns the first field of that name. An absent field gives nullopt rather than an empty string,
// so comparing the result with an expected value also fails when the field is missing.
std::optional<std::string> field(const log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}
// Each processor line as its `event` field, or its message when it has none.
std::vector<std::string> processor_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target != "bravindle_std::driver::processor") continue;
    out.push_back(field(e, "event").value_or(e.message));
  }
  return out;
}

TEST(CoreProcessorTick, APanicDetachesTheProcessorWithItsReport) {
  const std::string boom =
      "core processor on_tick panicked and has been detached; the node continues without it: boom";
  const std::string other =
      "core processor on_tick panicked and has been detached; the node continues without it: "
      "<non-string panic payload>";
  struct Case {
    const char* name;
    Act act;
    // Step of the registry's clock, and so the time the hook appears to take: 5 ms is still within
    // the budget, 6 ms is over it.
    SteadyClock::duration hook_time;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a text payload, within budget", Act::ThrowError, 5ms,
       {"CORE_PROCESSOR_PANICKED", boom}},
      {"another payload, over budget: the budget line first", Act::ThrowInt, 6ms,
       {"CORE_PROCESSOR_OVER_BUDGET", "CORE_PROCESSOR_PANICKED", other}},
  };
  for (const auto& c : cases) {
    NodeDriver driver;
    auto processor = std::make_unique<ScriptedProcessor>(&driver, c.act);
    // Copied before the processor is moved into the registry, because the panic destroys the
    // processor and the count is read afterwards.
    const auto ticks = processor->ticks_seen;
    ProcessorRegistry registry{std::move(processor), stepping_clock(c.hook_time)};
    log::Capture capture;
    const NodeOutput out = detail::tick_core_processor(registry, driver.core, 100);
    EXPECT_EQ(processor_lines(capture), c.lines) << c.name;
    ASSERT_EQ(out.events.size(), 1u) << c.name;
    const auto* panicked = std::get_if<node_event::CoreProcessorPanicked>(&out.events[0]);
    ASSERT_NE(panicked, nullptr) << c.name;
    EXPECT_EQ(panicked->hook, "on_tick");
    EXPECT_FALSE(out.next_deadline_ms.has_value()) << c.name;
    EXPECT_TRUE(out.actions.empty()) << c.name;
    EXPECT_EQ(registry.processor, nullptr) << c.name;
    // The second tick finds no processor: the count stays at 1, and the panic event is not
    // reported again.
    const NodeOutput later = detail::tick_core_processor(registry, driver.core, 200);
    EXPECT_EQ(*ticks, 1u) << c.name << ": no hook call once detached";
    EXPECT_TRUE(later.events.empty() && !later.next_deadline_ms) << c.name;
  }
}

TEST(CoreProcessorBudget, FiveMillisecondsPassAndOneNanosecondMoreIsReported) {
  struct Case {
    SteadyClock::duration elapsed;
    // Expected `elapsed_us` field, or nullopt when no line is expected. The value is cut to whole
    // microseconds: 5 ms + 1 ns is reported as 5000, equal to the printed budget, so the
    // comparison itself must be made on the finer duration.
    std::optional<std::string> elapsed_us;
  };
  const Case cases[] = {
      {5ms, std::nullopt},
      {5ms + 1ns, "5000"},
      {7ms + 999ns, "7000"},
      {-1ms, std::nullopt},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    const SteadyClock::time_point start{1s};
    // The final argument is the number of events the hook handled, and comes back as the `events`
    // field. In the -1 ms case the end lies before the start, which must not count as over budget.
    detail::check_processor_budget(start, start + c.elapsed, "on_tick", 0);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.elapsed_us ? 1u : 0u) << c.elapsed.count();
    if (!c.elapsed_us) continue;
    EXPECT_EQ(events[0].level, log::Level::kWarn);
    EXPECT_EQ(events[0].target, "bravindle_std::driver::processor");
    EXPECT_EQ(events[0].message, "");
    EXPECT_EQ(field(events[0], "event"), "CORE_PROCESSOR_OVER_BUDGET");
    EXPECT_EQ(field(events[0], "hook"), "on_tick");
    EXPECT_EQ(field(events[0], "elapsed_us"), c.elapsed_us);
    EXPECT_EQ(field(events[0], "budget_us"), "5000");
    EXPECT_EQ(field(events[0], "events"), "0");
  }
  // The tick hook's own budget check counts no events, and its output passes unchanged.
  NodeDriver driver;
  ProcessorRegistry registry{std::make_unique<ScriptedProcessor>(&driver, Act::Return),
                             stepping_clock(9ms)};
  log::Capture capture;
  const NodeOutput out = detail::tick_core_processor(registry, driver.core, 100);
  // 100 + 40 from on_tick: running over budget costs a log line but does not alter the output.
  EXPECT_EQ(out.next_deadline_ms, 140u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(field(capture.events()[0], "events"), "0");
  EXPECT_NE(registry.processor, nullptr) << "a slow processor stays attached";
}

// Builds n InterfaceDown events with ids 0 to n-1; the hooks under test only need their number.
std::vector<NodeEvent> downs(int n) {
  std::vector<NodeEvent> out;
  for (int i = 0; i < n; ++i) out.emplace_back(node_event::InterfaceDown{InterfaceId(i)});
  return out;
}

TEST(CoreProcessorEvents, APanicEndsTheBatchAndTheBudgetCountsItWhole) {
  struct Case {
    const char* name;
    Act act;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a thrown error", Act::ThrowError,
       {"CORE_PROCESSOR_PANICKED",
        "core processor on_event panicked and has been detached; the node continues without it: "
        "boom",
        "CORE_PROCESSOR_OVER_BUDGET"}},
      // A hook that calls back into the node locks the core a second time: refused, not hung.
      {"a re-entrant core lock", Act::Relock,
       {"CORE_PROCESSOR_PANICKED", "", "CORE_PROCESSOR_OVER_BUDGET"}},
  };
  for (const auto& c : cases) {
    NodeDriver driver;
    auto processor = std::make_unique<ScriptedProcessor>(&driver, Act::Return, 2, c.act);
    const auto seen = processor->events_seen;
    // The 6 ms step puts the batch over budget, and only one budget line is expected, so the time
    // is taken around the whole batch and not per event.
    ProcessorRegistry registry{std::move(processor), stepping_clock(6ms)};
    log::Capture capture;
    const auto first = downs(1);
    const auto rest = downs(4);
    // The two spans form one batch of 1 + 4 = 5 events. The panic at event 2 hits the first event
    // of `rest`, yet the budget line still counts 5. The driver is passed unlocked, since the hook
    // runner takes the core lock itself.
    const auto out = detail::run_event_hook(registry, driver, first, rest);
    EXPECT_EQ(*seen, 2u) << c.name << ": events after the panicking one are not shown";
    auto lines = processor_lines(capture);
    ASSERT_EQ(lines.size(), 3u) << c.name;
    // Only part of the lock's own message is checked; the line is then blanked so that the whole
    // list can be compared with the expected one.
    if (c.act == Act::Relock) {
      EXPECT_NE(lines[1].find("re-entrant lock"), std::string::npos) << lines[1];
      lines[1].clear();
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    for (const auto& e : capture.events())
      if (field(e, "event") == "CORE_PROCESSOR_OVER_BUDGET")
        EXPECT_EQ(field(e, "events"), "5") << c.name;
    ASSERT_TRUE(out.has_value()) << c.name;
    ASSERT_EQ(out->events.size(), 1u);
    EXPECT_EQ(std::get<node_event::CoreProcessorPanicked>(out->events[0]).hook, "on_event");
    EXPECT_EQ(registry.processor, nullptr);
    // The core lock was given back, and whole.
    EXPECT_NO_THROW({ auto again = lock_recovering(driver.core_mutex); }) << c.name;
    // The hook threw while the core lock was held, and the mutex must still not be marked
    // poisoned.
    EXPECT_FALSE(driver.core_mutex.poisoned()) << c.name;
  }
}

TEST(CoreProcessorEvents, NoEventsOrEmptyOutputsGiveNoOutput) {
  NodeDriver driver;
  auto processor = std::make_unique<ScriptedProcessor>(&driver, Act::Return);
  // Stays valid after the move below because the registry keeps the processor alive as long as no
  // hook panics, and Act::Return never throws.
  auto* raw = processor.get();
  const auto seen = processor->events_seen;
  // At 10 ms per reading any budget check would log a line, so an empty capture shows that none
  // was made.
  ProcessorRegistry registry{std::move(processor), stepping_clock(10ms)};
  log::Capture capture;
  EXPECT_FALSE(detail::run_event_hook(registry, driver, {}, {}).has_value());
  EXPECT_EQ(*seen, 0u);
  EXPECT_TRUE(capture.events().empty()) << "no budget check without events";
  capture.clear();
  const auto three = downs(3);
  EXPECT_FALSE(detail::run_event_hook(registry, driver, three).has_value());
  EXPECT_EQ(*seen, 3u);
  // From here each of the three events returns the deadline 900, and the merged output carries it.
  raw->deadline = 900;
  const auto out = detail::run_event_hook(registry, driver, three);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->next_deadline_ms, 900u);
  // An empty registry calls nothing.
  ProcessorRegistry none;
  EXPECT_FALSE(detail::run_event_hook(none, driver, three).has_value());
  EXPECT_TRUE(detail::tick_core_processor(none, driver.core, 5).events.empty());
}

TEST(CoreStallWatchdog, ReportsWaitsOfAQuarterSecondAndMore) {
  const log::Level previous = log::level();
  // CORE_STALL is logged at debug level, so the level is lowered for this test and put back at its
  // end.
  log::set_level(log::Level::kDebug);
  struct Case {
    SteadyClock::duration held;
    bool reported;
  };
  // The limit is inclusive: 250 ms is reported, while 249 ms + 999 us is not and comes back as 249
  // whole milliseconds.
  const Case cases[] = {{300ms, true}, {250ms, true}, {249ms + 999us, false}, {200ms, false}};
  for (const auto& c : cases) {
    NodeDriver driver;
    detail::WatchdogClock clock;
    clock.now = stepping_clock(c.held);  // the lock takes `held` between its two readings
    log::Capture capture;
    const auto waited = detail::measure_core_wait(driver.core_mutex, clock);
    EXPECT_EQ(waited,
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(c.held).count()));
    std::vector<log::Event> stalls;
    for (const auto& e : capture.events())
      if (field(e, "event") == "CORE_STALL") stalls.push_back(e);
    ASSERT_EQ(stalls.size(), c.reported ? 1u : 0u) << waited;
    if (!c.reported) continue;
    EXPECT_EQ(stalls[0].level, log::Level::kDebug);
    EXPECT_EQ(stalls[0].target, "bravindle_std::driver");
    EXPECT_EQ(stalls[0].message, "");
    EXPECT_EQ(field(stalls[0], "ms"), std::to_string(waited));
  }
  log::set_level(previous);
}

TEST(CoreStallWatchdog, EndsOnItsFlagOrWhenTheCoreIsGone) {
  const log::Level previous = log::level();
  log::set_level(log::Level::kDebug);
  log::Capture capture;
  auto driver = std::make_shared<NodeDriver>();
  std::vector<std::chrono::milliseconds> sleeps;
  auto stop = std::make_shared<std::atomic<bool>>(true);
  detail::WatchdogClock clock;
  // Every measured wait looks like 400 ms, above the limit, so each completed period leaves
  // exactly one line.
  clock.now = stepping_clock(400ms);
  clock.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };

  // A flag set before the thread runs: it ends without sleeping.
  detail::run_stall_watchdog(stop, driver, clock);
  EXPECT_TRUE(sleeps.empty());

  // Three periods, each a measured 400 ms wait; the flag set during the third sleep.
  stop->store(false);
  clock.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    if (sleeps.size() == 3) stop->store(true);
  };
  detail::run_stall_watchdog(stop, driver, clock);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, 50ms));
  // The flag set during the third sleep does not cancel that period's measurement: it is seen only
  // before a fourth sleep, which gives three sleeps and three lines.
  EXPECT_EQ(capture.events().size(), 3u);

  // The core destroyed while it sleeps: it ends at that wake without a line.
  capture.clear();
  sleeps.clear();
  stop->store(false);
  // The watchdog must not keep the core alive while it sleeps. `driver` is the only owner here, so
  // resetting it inside the sleep destroys the core, and the weak pointer has expired at the wake.
  std::weak_ptr<NodeDriver> weak = driver;
  clock.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    driver.reset();
  };
  detail::run_stall_watchdog(stop, weak, clock);
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_TRUE(capture.events().empty());
  log::set_level(previous);
}

TEST(CoreProcessorNode, APanickingProcessorIsDetachedAndTheHostTold) {
  TempDir dir;
  // With no driver and panic_at left at 0, events pass quietly and only the first tick throws.
  auto processor = std::make_unique<ScriptedProcessor>(nullptr, Act::ThrowError);
  const auto ticks = processor->ticks_seen;
  ReticulumNodeBuilder builder;
  builder.storage_path(dir.path()).enable_transport(false).core_processor(std::move(processor));
  auto node = std::move(builder.build()).value();
  // The event queues are taken before start(), so the receiver is in hand before any tick can
  // panic.
  auto events = node->take_events().value();
  ASSERT_FALSE(node->start().has_value());
  std::optional<std::string> hook;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!hook && std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 100 ms so that the 10 s limit is checked again even if no event arrives.
    if (!events.wait(100ms)) continue;
    while (auto e = events.control.try_recv()) {
      if (const auto* p = std::get_if<node_event::CoreProcessorPanicked>(&*e)) hook = p->hook;
    }
  }
  EXPECT_EQ(hook, "on_tick");
  node->stop();
  // Read after stop(): the node went on running without its processor, and no second tick reached
  // it.
  EXPECT_EQ(*ticks, 1u);
}

}  // namespace
}  // namespace bravindle::driver::test
