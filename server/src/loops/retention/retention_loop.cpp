/*
 * Runs retention passes on a cadence until shutdown or until the live configuration is gone.
 * RetentionTask logs the starting settings and hands a stop receiver to spawn_retention_loop,
 * which runs retention_loop on the runtime's blocking pool and reports its end through a shared
 * future. The loop sleeps in short slices, compares the configuration's version after each, and
 * re-arms its ticker when the cadence differs. On a due tick it reads the settings afresh, takes a
 * scheduler permit if there is a scheduler, and calls retention_pass.
 */
#include "loops/retention/retention_loop.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/adapter.hpp"
#include "node/loop_cadence/loop_grid.hpp"

namespace fenra::server::loops::retention {

namespace {

namespace log = base::log;
using Clock = std::chrono::steady_clock;

// The pause between two attempts to get a permit from the scheduler, which is polled with
// try_acquire.
constexpr auto kPermitPoll = std::chrono::milliseconds(50);

// A missing key and a value of another kind look the same to the caller: both give none, so a
// mistyped setting falls back to its default instead of failing.
std::optional<std::int64_t> integer_of(const node::config_plane::ConfigMap& config, const char* key) {
  const auto found = config.find(key);
  if (found == config.end() ||
      found->second.value.kind() != node::config_plane::ConfigValue::Kind::Integer) {
    return std::nullopt;
  }
  return found->second.value.integer();
}

// Values outside the 32-bit unsigned range give the fallback rather than being cut down to fit.
// For max_age_days, -1 therefore yields 90, while 0 passes through and leaves the bound off.
std::uint32_t days_of(const node::config_plane::ConfigMap& config, const char* key,
                      std::uint32_t fallback) {
  const auto value = integer_of(config, key);
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return fallback;
  return static_cast<std::uint32_t>(*value);
}

std::uint64_t cadence_of(const std::shared_ptr<node::config_plane::LiveConfig>& live) {
  return retention_settings(*live->latest()).cadence_secs;
}

}  // namespace

// Starts from the defaults and overwrites only what the configuration validly sets. A cadence of 0
// or below keeps the default, so the loop is not given a zero period from here.
RetentionSettings retention_settings(const node::config_plane::ConfigMap& config) {
  RetentionSettings settings;
  const auto cadence = integer_of(config, "retention.cadence_secs");
  if (cadence && *cadence > 0) settings.cadence_secs = static_cast<std::uint64_t>(*cadence);
  // The condition tests the number itself: 0 skips the assignment, which is how a configured 0
  // switches the default 90-day bound off.
  if (const std::uint32_t days = days_of(config, "retention.max_age_days", kDefaultMaxAgeDays)) {
    settings.bounds.max_age_days = days;
  }
  const auto disk = integer_of(config, "retention.max_disk_gb");
  if (disk && *disk > 0) settings.bounds.max_disk_gb = static_cast<std::uint64_t>(*disk);
  if (const std::uint32_t days = days_of(config, "retention.audit_log_max_age_days", 0)) {
    settings.bounds.audit_log_max_age_days = days;
  }
  return settings;
}

void retention_loop(RetentionLoopInputs inputs) {
  // Only the weak reference is kept across waits. The strong one in inputs is dropped at once,
  // because holding it would keep the configuration alive and the loop would not see it go.
  const std::weak_ptr<node::config_plane::LiveConfig> channel = inputs.live;
  inputs.live.reset();
  std::shared_ptr<node::config_plane::LiveConfig> live = channel.lock();
  if (!live) return;
  std::uint64_t cadence = cadence_of(live);
  std::uint64_t seen = live->version();
  live.reset();
  // The configuration is looked at once a second.
  const std::chrono::nanoseconds config_look = inputs.second;
  // Counts the whole seconds in the period and scales them by the length of one second. If the
  // period is 3600 s and inputs.second is 1 ms, the result is 3.6 s.
  const auto period_of = [&inputs](std::uint64_t secs) {
    return node::loop_cadence::period_of_secs(secs) / std::chrono::seconds(1) * inputs.second;
  };
  // The ticker's immediate first tick is let pass: the first pass waits for the first grid tick
  // more than one cadence away.
  node::loop_cadence::LoopCadence ticker = node::loop_cadence::new_loop_cadence("retention", period_of(cadence));
  node::loop_cadence::take_cadence_tick(ticker, Clock::now());
  node::loop_cadence::defer_cadence_to(ticker, Clock::now() + ticker.period);
  log::info(kRetentionTarget,
            "retention loop started (FenraServer#348: lens-core's eviction stack now has a "
            "caller; bounds + cadence HOT from config:* retention.*)",
            {{"cadence_secs", cadence}});

  for (;;) {
    // Wait for the tick, a configuration change or the shutdown, whichever comes first.
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = node::loop_cadence::cadence_due(ticker);
    if (now < due) {
      // Sleeps until the tick is due, but no longer than one configuration look at a time, so a
      // long cadence does not delay noticing a change.
      const auto slice = std::min<Clock::duration>(due - now, config_look);
      // Rounded up, since rounding down would turn a remainder under one millisecond into a zero
      // wait and make the loop spin until the tick. With 300 µs left it waits 1 ms.
      if (inputs.shutdown.wait_for_true(std::chrono::ceil<std::chrono::milliseconds>(slice))) {
        log::info(kRetentionTarget, "retention loop shutting down");
        return;
      }
      live = channel.lock();
      if (!live) return;
      const std::uint64_t version = live->version();
      if (version != seen) {
        seen = version;
        const std::uint64_t fresh = cadence_of(live);
        // Other settings also move the version. Only a different cadence re-arms the ticker, so
        // editing a bound does not push the next pass back.
        if (fresh != cadence) {
          cadence = fresh;
          node::loop_cadence::retune_loop_cadence(ticker, period_of(cadence));
          log::info(kRetentionTarget,
                    "retention cadence retuned from config:* (hot, mid-sleep re-arm)",
                    {{"cadence_secs", cadence}});
        }
      }
      live.reset();
      continue;
    }

    // The tick. The next one is the first grid tick after this moment.
    node::loop_cadence::take_cadence_tick(ticker, now);
    live = channel.lock();
    if (!live) return;
    // The version is read before the settings. A change landing between the two leaves seen
    // behind, and the next look simply reads the configuration again.
    seen = live->version();
    const RetentionSettings settings = retention_settings(*live->latest());
    // Released before the permit wait and the pass, both of which may be long, so the loop does
    // not hold the configuration alive through them.
    live.reset();
    if (settings.cadence_secs != cadence) {
      cadence = settings.cadence_secs;
      node::loop_cadence::retune_loop_cadence(ticker, period_of(cadence));
      log::info(kRetentionTarget, "retention cadence retuned from config:* (hot)",
                {{"cadence_secs", cadence}});
    }
    if (inputs.scheduler) {
      while (!inputs.scheduler->try_acquire()) std::this_thread::sleep_for(kPermitPoll);
    }
    const auto outcome = retention_pass(inputs.store, settings.bounds, base::Instant::now());
    if (inputs.scheduler) {
      inputs.scheduler->release();
      // A ceiling lowered meanwhile retires the permit instead of handing it out again.
      inputs.scheduler->reconcile_permits();
    }
    // A failed pass is only logged. The loop keeps its schedule and the next due tick tries again.
    if (const auto* error = std::get_if<std::string>(&outcome)) {
      log::warn(kRetentionTarget,
                "retention pass FAILED \u2014 the store was not swept this cycle and stays at its "
                "current size; retrying next cadence",
                {{"error", *error}});
    }
  }
}

// The future carries no error: a standard exception from the loop is logged here, and the promise
// is then fulfilled as on a normal end. A waiter learns that the loop has ended, not why.
std::shared_future<void> spawn_retention_loop(engine::Runtime& runtime,
                                              RetentionLoopInputs inputs) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  runtime.spawn_blocking([done, inputs = std::move(inputs)]() mutable {
    try {
      retention_loop(std::move(inputs));
    } catch (const std::exception& error) {
      log::error(kRetentionTarget, "retention loop ended with error", {{"error", error.what()}});
    }
    done->set_value();
  });
  return future;
}

// Reads the configuration for the log line first, because live is moved into the loop's inputs at
// the end.
RetentionTask::RetentionTask(engine::Runtime& runtime,
                             std::shared_ptr<node::config_plane::LiveConfig> live, RetentionStore store,
                             std::shared_ptr<adapter::BackgroundBound> scheduler)
    : StoppableTask("retention loop") {
  // The bounds as configured: a bound the configuration leaves unset is not reported.
  const std::shared_ptr<const node::config_plane::ConfigMap> config = live->latest();
  std::vector<log::Field> fields{{"cadence_secs", retention_settings(*config).cadence_secs}};
  for (const char* key : {"retention.max_age_days", "retention.max_disk_gb",
                          "retention.audit_log_max_age_days"}) {
    // Logs the integer as written in the configuration, not the effective bound: a max_age_days of
    // -5 appears as -5, although the loop will use 90. The field name drops the prefix, so
    // "retention.max_disk_gb" becomes "max_disk_gb".
    if (const auto value = integer_of(*config, key)) {
      fields.push_back({std::string_view(key).substr(std::string_view("retention.").size()), *value});
    }
  }
  log::emit(log::Level::kInfo, kRetentionTarget,
            "retention loop spawned (local-store eviction; bounds HOT from config:* retention.*)",
            std::span<const log::Field>(fields));
  done_ = spawn_retention_loop(runtime, RetentionLoopInputs{std::move(live), stop_.subscribe(),
                                                            std::move(store), std::move(scheduler)});
}



}  // namespace fenra::server::loops::retention
