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

namespace {
struct Loop;
}  // namespace

// What the handle shares with its loop: the two flags, and the loop itself while it runs. The
// handle keeps nothing of the runtime's (no timer, no strand), so it may outlive the runtime.
struct EvictionSweeperLoop::State {
  std::atomic<bool> stop{false};  // the one stored permit
  std::atomic<bool> finished{false};
  std::weak_ptr<Loop> loop;  // set before the loop's first step, never again
};

namespace {

using State = EvictionSweeperLoop::State;

// The running loop, owned only by its pending steps on the runtime: it ends with its last step,
// or with the runtime when that shuts down first (its timer and strand go before their
// services). Touched only on the strand, except `signals`. `runtime` outlives every step that
// reads it: the runtime joins its workers before anything else ends.
struct Loop {
  Loop(Runtime& owner, std::chrono::nanoseconds every, SweepOnce once,
       std::shared_ptr<State> shared)
      : runtime(owner),
        strand(asio::make_strand(io_context(owner))),
        timer(strand),
        interval(every),
        sweep(std::move(once)),
        signals(std::move(shared)) {}

  Runtime& runtime;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  const std::chrono::nanoseconds interval;
  const SweepOnce sweep;
  const std::shared_ptr<State> signals;
};

void end_loop(Loop& loop) {
  base::log::info(kTarget, "fenra-persist v3.4.0 sweeper: shutdown signal received");
  loop.signals->finished = true;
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

void wait_then_sweep(const std::shared_ptr<Loop>& loop);

// On the blocking pool: one sweep, then back to the strand for the next wait.
void sweep_once(const std::shared_ptr<Loop>& loop) {
  try {
    log_cycle(loop->sweep());
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "fenra-persist v3.4.0 sweeper cycle failed", {{"error", e.what()}});
  }
  asio::post(loop->strand, [loop] { wait_then_sweep(loop); });
}

// On the strand.
void wait_then_sweep(const std::shared_ptr<Loop>& loop) {
  if (loop->signals->stop) return end_loop(*loop);
  loop->timer.expires_after(loop->interval);
  loop->timer.async_wait(
      asio::bind_executor(loop->strand, [loop](const boost::system::error_code&) {
        if (loop->signals->stop) return end_loop(*loop);
        loop->runtime.spawn_blocking([loop] { sweep_once(loop); });
      }));
}

}  // namespace

void EvictionSweeperLoop::shutdown() const {
  state_->stop = true;
  // A pending wait ends now; a sweep in progress sees the flag before it waits again. A loop
  // already gone (ended, or ended with its runtime) has nothing to wake.
  if (std::shared_ptr<Loop> loop = state_->loop.lock()) {
    asio::post(loop->strand, [loop] { loop->timer.cancel(); });
  }
}

bool EvictionSweeperLoop::finished() const { return state_->finished; }

std::optional<EvictionSweeperLoop> start_eviction_sweeper(
    Runtime& runtime, const std::optional<EvictionSweeperConfig>& config, SweepOnce sweep) {
  if (!config || config->budget_bytes == kUnboundedStorageBudget) return std::nullopt;
  auto state = std::make_shared<State>();
  auto loop = std::make_shared<Loop>(runtime, effective_sweep_interval(config->interval),
                                     std::move(sweep), state);
  state->loop = loop;
  asio::post(loop->strand, [loop] { wait_then_sweep(loop); });
  return EvictionSweeperLoop(std::move(state));
}

}  // namespace fenra::engine::eviction
