#pragma once

// The event loop's side of the core processor (its registry, the tick and event hooks with
// their budget and panic isolation) and the two monitoring threads beside the loop: the
// core-stall watchdog and the interface traffic counter.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bravindle/core/node_driver.hpp"
#include "bravindle/driver/core_processor.hpp"

namespace bravindle::driver::detail {

using SteadyClock = std::chrono::steady_clock;

// A hook's time allowance, per tick call and per event batch.
inline constexpr auto kProcessorBudget = std::chrono::milliseconds(5);

// Holds the node's processor from start until a hook panics; empty (detached) after. The
// clock measures the hooks' budget; a test drives it.
struct ProcessorRegistry {
  std::unique_ptr<CoreProcessor> processor;
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

// Logs CORE_PROCESSOR_OVER_BUDGET when more than the budget passed from `start` to `end`.
void check_processor_budget(SteadyClock::time_point start, SteadyClock::time_point end,
                            std::string_view hook, std::uint64_t events);
// The two ERROR lines of a panicking hook; `payload` is what the hook threw.
void report_processor_panic(std::string_view hook, const std::exception_ptr& payload);

// Runs on_tick with the core locked by the caller; a panic detaches the processor and the
// output is then CoreProcessorPanicked alone. An empty registry gives an empty output.
NodeOutput tick_core_processor(ProcessorRegistry& registry, StdNodeCore& core,
                               std::uint64_t now_ms);
// Shows `events` to on_event in order under one core lock, merging the outputs; none when the
// registry is empty, there are no events or every output was empty.
// `first`'s events are shown before `events`'.
std::optional<NodeOutput> run_event_hook(ProcessorRegistry& registry, NodeDriver& driver,
                                         std::span<const NodeEvent> first,
                                         std::span<const NodeEvent> events = {});

// The watchdog's clock and sleep; a test drives both.
struct WatchdogClock {
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};
inline constexpr auto kWatchdogPeriod = std::chrono::milliseconds(50);
inline constexpr std::uint64_t kStallReportMs = 250;

// How long obtaining the core lock took, in whole milliseconds; CORE_STALL at DEBUG from 250.
std::uint64_t measure_core_wait(RecoverableMutex& core_mutex, const WatchdogClock& clock);
// The watchdog's loop: until the flag is set or the core is gone, sleep a period and measure.
void run_stall_watchdog(const std::shared_ptr<std::atomic<bool>>& stop,
                        const std::weak_ptr<NodeDriver>& driver, const WatchdogClock& clock);
// Starts the thread "bravindle-corewd" on the shared core; the returned flag stops it.
std::shared_ptr<std::atomic<bool>> start_stall_watchdog(std::weak_ptr<NodeDriver> driver,
                                                        WatchdogClock clock = {});

}  // namespace bravindle::driver::detail
