#include "eviction/sweeper_loop.hpp"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <string>

#include "fenra/base/log.hpp"
#include "runtime_asio.hpp"

namespace fenra::engine::eviction {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "fenra_persist::engine";
}  // namespace

// Touched only on the strand, except the two flags. `runtime` outlives every handler that
// reads it: the runtime joins its workers before anything else ends.
struct EvictionSweeperLoop::State {
  State(Runtime& owner, std::chrono::nanoseconds every, SweepOnce once)
      : runtime(owner),
        strand(asio::make_strand(io_context(owner))),
        timer(strand),
        interval(every),
        sweep(std::move(once)) {}

  Runtime& runtime;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  const std::chrono::nanoseconds interval;
  const SweepOnce sweep;
  std::atomic<bool> stop{false};  // the one stored permit
  std::atomic<bool> finished{false};
};

namespace {

using State = EvictionSweeperLoop::State;

void end_loop(State& state) {
  base::log::info(kTarget, "fenra-persist v3.4.0 sweeper: shutdown signal received");
  state.finished = true;
}

void log_cycle(const SweepReport& report) {
  if (report.rows_evicted == 0 && report.withdraws_emitted == 0 &&
      report.bytes_before == report.bytes_after) {
    return;
  }
  const std::uint64_t freed =
      report.bytes_before > report.bytes_after ? report.bytes_before - report.bytes_after : 0;
  base::log::info(kTarget, "fenra-persist v3.4.0 sweeper cycle",
                  {{"rows_evicted", report.rows_evicted},
                   {"bytes_freed", freed},
                   {"withdraws_emitted", report.withdraws_emitted},
                   {"withdraws_failed", report.withdraws_failed}});
}

void wait_then_sweep(const std::shared_ptr<State>& state);

// On the blocking pool: one sweep, then back to the strand for the next wait.
void sweep_once(const std::shared_ptr<State>& state) {
  try {
    log_cycle(state->sweep());
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "fenra-persist v3.4.0 sweeper cycle failed", {{"error", e.what()}});
  }
  asio::post(state->strand, [state] { wait_then_sweep(state); });
}

// On the strand.
void wait_then_sweep(const std::shared_ptr<State>& state) {
  if (state->stop) return end_loop(*state);
  state->timer.expires_after(state->interval);
  state->timer.async_wait(
      asio::bind_executor(state->strand, [state](const boost::system::error_code&) {
        if (state->stop) return end_loop(*state);
        state->runtime.spawn_blocking([state] { sweep_once(state); });
      }));
}

}  // namespace

void EvictionSweeperLoop::shutdown() const {
  state_->stop = true;
  // A pending wait ends now; a sweep in progress sees the flag before it waits again.
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

bool EvictionSweeperLoop::finished() const { return state_->finished; }

std::optional<EvictionSweeperLoop> start_eviction_sweeper(
    Runtime& runtime, const std::optional<EvictionSweeperConfig>& config, SweepOnce sweep) {
  if (!config || config->budget_bytes == kUnboundedStorageBudget) return std::nullopt;
  auto state = std::make_shared<State>(runtime, effective_sweep_interval(config->interval),
                                       std::move(sweep));
  asio::post(state->strand, [state] { wait_then_sweep(state); });
  return EvictionSweeperLoop(std::move(state));
}

}  // namespace fenra::engine::eviction
