// The engine's disk-pressure configuration and poll loop (see disk_pressure.hpp).

#include "fenra/engine/disk_pressure.hpp"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "fenra/base/log.hpp"
#include "fenra/engine/byte_size.hpp"
#include "fenra/engine/engine.hpp"
#include "runtime_asio.hpp"

namespace fenra::engine {

namespace {

namespace asio = boost::asio;
using federation::audience::DiskPressureConfig;
using federation::audience::DiskPressureMonitor;

constexpr std::string_view kTarget = "fenra_persist::federation::replication::disk_pressure";

constexpr const char* kWarnVariable = "FENRA_PERSIST_DISK_WARN_BYTES";
constexpr const char* kCritVariable = "FENRA_PERSIST_DISK_CRIT_BYTES";
constexpr const char* kStopVariable = "FENRA_PERSIST_DISK_STOP_BYTES";
constexpr const char* kHostAtRiskVariable = "FENRA_PERSIST_DISK_HOST_AT_RISK_BYTES";
constexpr const char* kPollIntervalVariable = "FENRA_PERSIST_DISK_POLL_INTERVAL";

// Assigns only after the whole text has parsed, so the field never holds a partial result. A
// variable set to an empty string counts as unreadable and leaves the field alone.
void apply_size(const char* variable, std::uint64_t& field) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return;
  try {
    field = parse_byte_size(value);
  } catch (const EngineError&) {
    // An unreadable size keeps the field's previous value.
  }
}

}  // namespace

// Tests presence, not content: a variable that is set but empty or unreadable still turns the
// monitor on, with that field left at its earlier value.
bool disk_pressure_variables_set() {
  for (const char* variable :
       {kWarnVariable, kCritVariable, kStopVariable, kHostAtRiskVariable, kPollIntervalVariable}) {
    if (std::getenv(variable) != nullptr) return true;
  }
  return false;
}

// Accepts whole seconds only, with blanks around them and one leading plus: " +30 " gives 30 s,
// while "30s", "1.5" and "-5" give nullopt.
std::optional<std::chrono::seconds> parse_poll_interval(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlanks);
  text = first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  // from_chars does not accept a plus sign, so one is removed by hand; a second one still fails
  // the parse.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Requires the whole text to be consumed, which rejects trailing units. A number too large for
  // 64 bits is reported through the error code.
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The seconds count is signed, so a value above its maximum would not survive the cast below.
  if (seconds > static_cast<std::uint64_t>(std::chrono::seconds::max().count())) {
    return std::nullopt;
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Three layers, the later winning: the struct's defaults, the host's overrides, then the
// environment. With an override of 10000000000 and the warn variable set to "5gb", warn_free_bytes
// ends as 5000000000. The monitor path has no variable, so only an override changes it.
DiskPressureConfig disk_pressure_config(const DiskPressureOverrides& overrides) {
  DiskPressureConfig config;
  if (overrides.warn_free_bytes) config.warn_free_bytes = *overrides.warn_free_bytes;
  if (overrides.crit_free_bytes) config.crit_free_bytes = *overrides.crit_free_bytes;
  if (overrides.stop_free_bytes) config.stop_free_bytes = *overrides.stop_free_bytes;
  if (overrides.host_at_risk_bytes) config.host_at_risk_bytes = *overrides.host_at_risk_bytes;
  if (overrides.poll_interval) config.poll_interval = *overrides.poll_interval;
  if (overrides.monitor_path) config.monitor_path = *overrides.monitor_path;

  apply_size(kWarnVariable, config.warn_free_bytes);
  apply_size(kCritVariable, config.crit_free_bytes);
  apply_size(kStopVariable, config.stop_free_bytes);
  apply_size(kHostAtRiskVariable, config.host_at_risk_bytes);
  if (const char* value = std::getenv(kPollIntervalVariable)) {
    if (std::optional<std::chrono::seconds> interval = parse_poll_interval(value)) {
      config.poll_interval = *interval;
    }
  }
  return config;
}

// Returns null when neither overrides nor variables ask for monitoring; read_disk_pressure accepts
// that null.
std::shared_ptr<const DiskPressureMonitor> install_disk_pressure_monitor(
    const std::optional<DiskPressureOverrides>& overrides) {
  if (!overrides && !disk_pressure_variables_set()) return nullptr;
  auto monitor = std::make_shared<const DiskPressureMonitor>(
      disk_pressure_config(overrides.value_or(DiskPressureOverrides{})));
  // Polls before handing the monitor out, so a first measurement has been attempted before any
  // loop is started.
  monitor->poll_now();
  return monitor;
}

// The loop's state, shared by the handle and the pending timer wait. The timer is touched only
// on the strand; `stop` may be set from any thread.
struct DiskPressurePollLoop::State {
  State(asio::io_context& context, std::shared_ptr<const DiskPressureMonitor> watched)
      : strand(asio::make_strand(context)), timer(strand), monitor(std::move(watched)) {}

  // Declared before the timer because members are initialised in declaration order and the timer
  // is built on the strand.
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  const std::shared_ptr<const DiskPressureMonitor> monitor;
  std::atomic<bool> stop{false};
  // Set when the loop has seen the stop flag and will not wait again, which can be later than the
  // shutdown call.
  std::atomic<bool> finished{false};
};

namespace {

void end_loop(DiskPressurePollLoop::State& state) {
  base::log::info(kTarget, "fenra-persist v6.8.0 disk-pressure: poll loop shutdown received");
  state.finished = true;
}

// Runs on the strand: waits one period, unless shut down, then polls and waits again.
void wait_then_poll(const std::shared_ptr<DiskPressurePollLoop::State>& state) {
  if (state->stop) return end_loop(*state);
  // The period is taken from the monitor's configuration anew each round.
  state->timer.expires_after(
      federation::audience::disk_pressure_poll_period(state->monitor->config()));
  // The handler holds a share of the state, so the loop outlives its handle. The error code can be
  // ignored because shutdown sets the flag before it cancels, and the flag is what decides.
  state->timer.async_wait(
      asio::bind_executor(state->strand, [state](const boost::system::error_code&) {
        if (state->stop) return end_loop(*state);
        state->monitor->poll_now();
        // This only arms the next wait and returns, so repeated rounds do not deepen the stack.
        wait_then_poll(state);
      }));
}

}  // namespace

void DiskPressurePollLoop::shutdown() const {
  // Must precede the cancel. A wait woken with the flag still clear would poll and arm another
  // full period.
  state_->stop = true;
  // A wait already pending ends now; a poll running now sees the flag before it waits again.
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

bool DiskPressurePollLoop::finished() const { return state_->finished; }

// Measures afresh on the calling thread instead of returning the loop's last result. Without a
// monitor the reading is default-built.
DiskPressureReading read_disk_pressure(const std::shared_ptr<const DiskPressureMonitor>& monitor) {
  if (!monitor) return DiskPressureReading{};
  return DiskPressureReading{monitor->poll_now(), true};
}

DiskPressurePollLoop spawn_poll_loop(Runtime& runtime,
                                     std::shared_ptr<const DiskPressureMonitor> monitor) {
  auto state =
      std::make_shared<DiskPressurePollLoop::State>(io_context(runtime), std::move(monitor));
  // The first poll runs on the runtime, so the caller does not wait for it. A shutdown that comes
  // early does not skip this poll; the loop then ends at the check before its first wait.
  asio::post(state->strand, [state] {
    state->monitor->poll_now();
    wait_then_poll(state);
  });
  return DiskPressurePollLoop(state);
}

}  // namespace fenra::engine
