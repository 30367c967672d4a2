/*
 * Tracks which startup phase a serve is in and warns about one that runs too long. Callers enter
 * phases, record marks and finally declare completion; each call updates one shared record under
 * its mutex, and a phase moves into the history when the next one starts or completion is
 * declared. A detached thread polls that record for an overdue phase, and a JSON view of it can be
 * built at any point. Reset has to come before the phases of a new serve, since a completed record
 * keeps the poller silent.
 */
#include "node/compose_status.hpp"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::node {

namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "fenra_server::compose";
constexpr auto kStuckAfter = std::chrono::seconds(30);
constexpr auto kWatchEvery = std::chrono::seconds(5);

// Fractions of a millisecond are cut: 2 s and 345,678,901 ns give 2000 + 345 = 2345. A clock that
// cannot be read yields 0, so a 0 in a log line may also mean no reading.
std::uint64_t cpu_ms(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

struct Current {
  std::string phase;
  Clock::time_point entered;
  clockid_t thread_clock{};
  bool stuck = false;
  std::uint64_t stuck_warnings = 0;
};

struct Status {
  std::mutex mutex;  // guards everything below
  bool completed = false;
  std::optional<Current> current;
  std::vector<std::pair<std::string, std::uint64_t>> history;
  bool watchdog_started = false;
  Clock::time_point serve_started = Clock::now();
};

Status& status() {
  static Status* s = new Status();  // outlives every thread that reports into it
  return *s;
}

// The caller already holds `s.mutex`, which is not recursive, so it must not be locked again here.
// With no phase open, the history stays as it is.
void close_current_locked(Status& s) {
  if (!s.current) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.current->entered);
  s.history.emplace_back(s.current->phase, static_cast<std::uint64_t>(ms.count()));
  s.current.reset();
}

void watchdog_loop() {
  for (;;) {
    std::this_thread::sleep_for(kWatchEvery);
    Status& s = status();
    std::string phase;
    std::uint64_t elapsed_s = 0;
    std::uint64_t thread_cpu = 0;
    {
      // The values to report are copied under the lock and logged after it is released, so writing
      // the warning does not hold up threads that enter phases.
      std::lock_guard lock(s.mutex);
      if (!s.current || s.completed) continue;
      const auto elapsed = Clock::now() - s.current->entered;
      // A phase is overdue at 30 s but noticed only at the next wake-up, so the first warning can
      // come about 5 s later. It then repeats on each poll while the phase lasts.
      if (elapsed < kStuckAfter) continue;
      s.current->stuck = true;
      ++s.current->stuck_warnings;
      phase = s.current->phase;
      elapsed_s = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      thread_cpu = cpu_ms(s.current->thread_clock);
    }
    base::log::warn(kTarget, "compose phase STUCK",
                    {{"phase", phase},
                     {"elapsed_s", elapsed_s},
                     {"thread_cpu_ms", thread_cpu},
                     {"process_cpu_ms", cpu_ms(CLOCK_PROCESS_CPUTIME_ID)}});
  }
}

}  // namespace

// `watchdog_started` is deliberately not cleared: the thread started by an earlier serve keeps
// looping and watches the new phases too.
void reset_compose_status() {
  Status& s = status();
  std::lock_guard lock(s.mutex);
  s.completed = false;
  s.current.reset();
  s.history.clear();
  s.serve_started = Clock::now();
}

void compose_watchdog(std::string_view phase) {
  Status& s = status();
  {
    std::lock_guard lock(s.mutex);
    close_current_locked(s);
    Current current;
    current.phase = std::string(phase);
    current.entered = Clock::now();
    // On success this is the calling thread's clock, which the watchdog can read from its own
    // thread. Work the phase hands to other threads shows only in the process figure.
    if (pthread_getcpuclockid(pthread_self(), &current.thread_clock) != 0) {
      current.thread_clock = CLOCK_THREAD_CPUTIME_ID;
    }
    s.current = std::move(current);
    if (!s.watchdog_started) {
      s.watchdog_started = true;
      std::thread(watchdog_loop).detach();
    }
  }
  base::log::info(kTarget, "compose phase", {{"phase", phase}});
}

void mark_compose_phase(std::string_view mark) {
  Status& s = status();
  std::uint64_t wall_ms = 0;
  std::string phase;
  {
    std::lock_guard lock(s.mutex);
    // Counted from the last reset, not from the phase's entry: a mark 1.5 s into the serve stores
    // 1500, whereas a phase's history item holds its own duration.
    wall_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.serve_started)
            .count());
    if (s.current) phase = s.current->phase;
    s.history.emplace_back(std::string(mark), wall_ms);
  }
  base::log::info(kTarget, "compose mark",
                  {{"phase", phase},
                   {"mark", mark},
                   {"wall_ms", wall_ms},
                   {"thread_cpu_ms", cpu_ms(CLOCK_THREAD_CPUTIME_ID)},
                   {"process_cpu_ms", cpu_ms(CLOCK_PROCESS_CPUTIME_ID)}});
}

void mark_compose_complete() {
  Status& s = status();
  {
    std::lock_guard lock(s.mutex);
    close_current_locked(s);
    s.completed = true;
  }
  base::log::info(kTarget, "compose complete");
}

std::string compose_status_json() {
  Status& s = status();
  // Held until the text is built, so the flag, the current phase and the history belong to the
  // same state.
  std::lock_guard lock(s.mutex);
  json::Object out;
  out.push_back("completed", s.completed);
  if (s.current) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - s.current->entered).count();
    out.push_back("current", json::Object{{"phase", s.current->phase},
                                          {"elapsed_s", elapsed},
                                          {"stuck", s.current->stuck},
                                          {"stuck_warnings", s.current->stuck_warnings}});
  } else {
    out.push_back("current", nullptr);
  }
  json::Array history;
  for (const auto& [phase, ms] : s.history) {
    history.push_back(json::Object{{"phase", phase}, {"ms", ms}});
  }
  out.push_back("history", std::move(history));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::server::node
