/*
 * Runs the optional core processor's hooks, keeps their exceptions from reaching the caller, and
 * measures how long the core lock takes to obtain. A hook that throws is logged, its processor is
 * dropped from the registry and a CoreProcessorPanicked event goes into the output, so later calls
 * find no processor and return at once. Running over the time budget is only logged. The lock is
 * probed by a separate detached thread, which ends when its stop flag is set or the driver is
 * gone.
 */
#include "processor.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "fenra/base/log.hpp"

namespace bravindle::driver::detail {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kProcessor = "bravindle_std::driver::processor";
constexpr std::string_view kDriver = "bravindle_std::driver";

// Appends in call order and keeps the earlier deadline: 500 merged with 300 gives 300, while a
// missing deadline in `more` leaves the current one alone.
void merge(NodeOutput& into, NodeOutput&& more) {
  for (auto& a : more.actions) into.actions.push_back(std::move(a));
  for (auto& e : more.events) into.events.push_back(std::move(e));
  if (more.next_deadline_ms &&
      (!into.next_deadline_ms || *more.next_deadline_ms < *into.next_deadline_ms))
    into.next_deadline_ms = more.next_deadline_ms;
}

// A deadline by itself counts as output, so it still reaches the caller when there are no actions
// or events.
bool empty(const NodeOutput& out) {
  return !out.next_deadline_ms && out.actions.empty() && out.events.empty();
}

// Rethrows because an exception_ptr can be inspected only by catching what it holds. The payload
// must not be null.
std::string panic_text(const std::exception_ptr& payload) {
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so a thrown null gets the fallback
    // text.
    return s ? s : "<non-string panic payload>";
  } catch (...) {
  }
  return "<non-string panic payload>";
}

void detach(ProcessorRegistry& registry, std::string_view hook, const std::exception_ptr& payload,
            NodeOutput& out) {
  report_processor_panic(hook, payload);
  registry.processor.reset();
  out.events.emplace_back(node_event::CoreProcessorPanicked{std::string(hook)});
}
}  // namespace

// An end before the start counts as zero time, and a run of exactly the budget is not reported.
void check_processor_budget(SteadyClock::time_point start, SteadyClock::time_point end,
                            std::string_view hook, std::uint64_t events) {
  const auto elapsed = end > start ? end - start : SteadyClock::duration::zero();
  if (elapsed <= kProcessorBudget) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  log::warn(kProcessor, "",
            {{"event", "CORE_PROCESSOR_OVER_BUDGET"},
             {"hook", hook},
             {"elapsed_us", static_cast<std::uint64_t>(us)},
             {"budget_us", std::uint64_t{5000}},
             {"events", events}});
}

void report_processor_panic(std::string_view hook, const std::exception_ptr& payload) {
  log::error(kProcessor, "", {{"event", "CORE_PROCESSOR_PANICKED"}, {"hook", hook}});
  log::error(kProcessor, "core processor " + std::string(hook) +
                             " panicked and has been detached; the node continues without it: " +
                             panic_text(payload));
}

// Takes no lock itself, unlike run_event_hook, so the caller must already have exclusive use of
// the core. When on_tick throws, the output holds just the panic event.
NodeOutput tick_core_processor(ProcessorRegistry& registry, StdNodeCore& core,
                               std::uint64_t now_ms) {
  NodeOutput out;
  if (!registry.processor) return out;
  const auto start = registry.now();
  std::exception_ptr panic;
  try {
    out = registry.processor->on_tick(core, now_ms);
  } catch (...) {
    panic = std::current_exception();
  }
  // The exception is held until after this check, so a hook that ran long and then threw is
  // reported for both.
  check_processor_budget(start, registry.now(), "on_tick", 0);
  if (!panic) return out;
  NodeOutput failed;
  detach(registry, "on_tick", panic, failed);
  return failed;
}

// Delivers `first`, then `events`, under a single hold of the core lock. Returns nothing when
// there is no processor, no event, or no resulting output.
std::optional<NodeOutput> run_event_hook(ProcessorRegistry& registry, NodeDriver& driver,
                                         std::span<const NodeEvent> first,
                                         std::span<const NodeEvent> events) {
  const std::size_t count = first.size() + events.size();
  if (!registry.processor || count == 0) return std::nullopt;
  NodeOutput merged;
  std::exception_ptr panic;
  {
    auto lock = lock_recovering(driver.core_mutex);
    // Waiting for the lock is not the processor's time.
    const auto start = registry.now();
    // A throw ends the batch but keeps what was merged before it: if the third of five events
    // throws, the output of the first two survives and the last two are not delivered.
    try {
      for (const NodeEvent& e : first) merge(merged, registry.processor->on_event(driver.core, e));
      for (const NodeEvent& e : events) merge(merged, registry.processor->on_event(driver.core, e));
    } catch (...) {
      panic = std::current_exception();
    }
    if (panic) report_processor_panic("on_event", panic);
    check_processor_budget(start, registry.now(), "on_event", count);
  }
  if (panic) {
    // Done after the lock's scope closes, so the processor's destructor does not run while the
    // core is locked.
    registry.processor.reset();
    merged.events.emplace_back(node_event::CoreProcessorPanicked{"on_event"});
  }
  if (empty(merged)) return std::nullopt;
  return merged;
}

// Takes the lock and releases it at once, so the elapsed time is almost entirely waiting. The
// result is cut to whole milliseconds: 1999 microseconds gives 1.
std::uint64_t measure_core_wait(RecoverableMutex& core_mutex, const WatchdogClock& clock) {
  const auto t0 = clock.now();
  { auto lock = lock_recovering(core_mutex); }
  const auto t1 = clock.now();
  const auto waited = t1 > t0 ? t1 - t0 : SteadyClock::duration::zero();
  const auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  if (ms >= kStallReportMs) log::debug(kDriver, "", {{"event", "CORE_STALL"}, {"ms", ms}});
  return ms;
}

void run_stall_watchdog(const std::shared_ptr<std::atomic<bool>>& stop,
                        const std::weak_ptr<NodeDriver>& driver, const WatchdogClock& clock) {
  if (stop->load(std::memory_order_relaxed)) return;
  for (;;) {
    clock.sleep(kWatchdogPeriod);
    {
      // Owned only for the length of one probe, so the sleeping thread does not keep the driver
      // alive.
      const std::shared_ptr<NodeDriver> held = driver.lock();
      if (!held) return;
      (void)measure_core_wait(held->core_mutex, clock);
    }
    // Looked at once per round, so a stop request takes effect only after the current sleep and
    // probe finish.
    if (stop->load(std::memory_order_relaxed)) return;
  }
}

// The thread is detached and cannot be joined; setting the returned flag to true is how to stop
// it. The flag is shared, so it stays valid whichever side finishes first.
std::shared_ptr<std::atomic<bool>> start_stall_watchdog(std::weak_ptr<NodeDriver> driver,
                                                        WatchdogClock clock) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([stop, driver = std::move(driver), clock = std::move(clock)] {
      // "bravindle-corewd" cut to the 15 bytes the kernel keeps of a thread name.
      pthread_setname_np(pthread_self(), "bravindle-corew");
      run_stall_watchdog(stop, driver, clock);
    }).detach();
  } catch (const std::system_error& e) {
    // A failed start is not fatal: the caller still gets a flag, which then has no thread reading
    // it.
    log::warn(kDriver, std::string("core-stall watchdog thread could not start: ") + e.what());
  }
  return stop;
}

}  // namespace bravindle::driver::detail
