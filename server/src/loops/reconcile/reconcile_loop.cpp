/*
 * Runs the reconcile pass on a timer or a nudge and reports how the peer set moved between passes.
 * Each turn waits for a reason to wake, rereads the period, runs the pass and compares its result
 * with the last successful one. That last set lives in the loop's own frame, so a new start treats
 * each peer of its first pass as gained. The spawn function puts the loop on a blocking thread and
 * exposes its end as a future.
 */
#include "loops/reconcile/reconcile_loop.hpp"

#include <algorithm>
#include <iterator>

#include "node/config_plane/reconcile.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "node/loop_cadence/loop_grid.hpp"

namespace fenra::server::loops::reconcile {

namespace {

constexpr std::string_view kTarget = "fenra_server::replication_reconcile";
constexpr std::string_view kLoopName = "replication_reconcile";
// How often a waiting loop looks at its stop signal.
constexpr std::chrono::milliseconds kStopPoll{100};
constexpr std::uint64_t kDefaultPeriodSecs = 30;

using Clock = std::chrono::steady_clock;

// Zero, which is also what a missing reconcile_secs callback yields, means the default of 30
// seconds.
std::uint64_t period_of(std::uint64_t secs) { return secs == 0 ? kDefaultPeriodSecs : secs; }

std::string list_text(const std::vector<std::string>& items) {
  base::json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return base::json::write_compact(base::json::Value(std::move(out)));
}

// A vanished sender counts as a stop, since no signal could arrive from it any more.
bool stopping(const WatchReceiver& stop) { return stop.value() || stop.sender_gone(); }

}  // namespace

// From {a, b} to {b, c} this returns gained {c} and lost {a}, and kicks. With no previous set it
// returns a pair even if `next` is empty, so the first pass is reported once in any case.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> diff_consent_peers(
    std::optional<PeerSet>& previous, const PeerSet& next,
    const std::function<void(std::string_view)>& kick) {
  if (previous && *previous == next) return std::nullopt;
  const PeerSet empty;
  // This may refer into `previous`, so both differences have to be taken before `previous` is
  // overwritten below.
  const PeerSet& before = previous ? *previous : empty;
  std::vector<std::string> gained;
  std::vector<std::string> lost;
  std::set_difference(next.begin(), next.end(), before.begin(), before.end(),
                      std::back_inserter(gained));
  std::set_difference(before.begin(), before.end(), next.begin(), next.end(),
                      std::back_inserter(lost));
  // Losing peers alone does not ask for a round.
  if (!gained.empty() && kick) kick("consent peer set gained a peer");
  previous = next;
  return std::make_pair(std::move(gained), std::move(lost));
}

// `nudge` must not be null, because the wait uses it directly; `reconcile_secs` and `kick` may be
// left empty.
void replication_reconcile_loop(ReplicationReconcileState state) {
  std::uint64_t period = period_of(state.reconcile_secs ? state.reconcile_secs() : 0);
  node::loop_cadence::LoopCadence cadence =
      node::loop_cadence::new_loop_cadence(kLoopName, node::loop_cadence::period_of_secs(period));
  const auto phase = cadence.slot_offset;
  base::log::info(kTarget,
                  "MRG-driven replication reconciler started (consent objects are the topology; "
                  "API writes MRG, this loop converges the live runtime via set_peers \u2014 no "
                  "restart, FenraEdge#173 resolved; cadence from config:* "
                  "replication.reconcile_secs)",
                  {{"period_secs", std::to_string(period)},
                   {"phase_secs", std::to_string(std::chrono::duration<double>(phase).count())}});
  std::optional<PeerSet> previous;
  // The first boundary is ready at once; a nudge never moves the next one.
  while (true) {
    bool woke = false;
    while (!woke) {
      if (stopping(state.stop)) {
        base::log::info(kTarget, "replication reconciler shutting down");
        return;
      }
      const auto now = Clock::now();
      const auto boundary = node::loop_cadence::cadence_due(cadence);
      if (now >= boundary) {
        // Consumes the boundary that was reached so that the cadence moves on; a nudge leaves it
        // alone and the timed pass still comes when due.
        node::loop_cadence::take_cadence_tick(cadence, now);
        woke = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(boundary - now);
      // The cast cuts off fractions of a millisecond, so 0.4 ms left would become a wait of 0 and
      // spin; the added millisecond prevents that. The cap keeps the stop signal checked: with 5
      // seconds left the wait is 100 ms, with 40.6 ms left it is 41 ms.
      if (state.nudge->wait_for(std::min(left + std::chrono::milliseconds(1), kStopPoll))) {
        // Stop wins over a nudge: going back to the top logs the shutdown and returns without
        // another pass.
        if (stopping(state.stop)) continue;
        base::log::debug(kTarget, "reconcile nudged (MRG changed) \u2014 reconciling now");
        woke = true;
      }
    }
    // Read only after waking, so a new period set during a wait takes effect once that wait has
    // ended.
    const std::uint64_t retuned = period_of(state.reconcile_secs ? state.reconcile_secs() : 0);
    if (retuned != period) {
      period = retuned;
      node::loop_cadence::retune_loop_cadence(cadence, node::loop_cadence::period_of_secs(period));
      base::log::info(kTarget, "replication reconcile cadence retuned from config:* (hot)",
                      {{"period_secs", std::to_string(period)}});
    }
    PeerSet peers;
    try {
      peers = state.pass(state.node_key_id);
    } catch (const std::exception& error) {
      base::log::warn(kTarget, "replication reconcile tick failed \u2014 skipping",
                      {{"error", error.what()}});
      // `previous` is left as it was, so the next successful pass is compared with the last set
      // known to have converged. There is no immediate retry; the loop waits for the next boundary
      // or nudge.
      continue;
    }
    if (auto diff = diff_consent_peers(previous, peers, state.kick)) {
      base::log::info(kTarget,
                      "replication converged to " + std::to_string(peers.size()) + " consent peers",
                      {{"consent_peers", std::to_string(peers.size())},
                       {"gained", list_text(diff->first)},
                       {"lost", list_text(diff->second)}});
    }
  }
}

std::shared_future<void> spawn_replication_reconciler(engine::Runtime& runtime,
                                                      ReplicationReconcileState state) {
  // Held by shared pointer because a promise cannot be copied, and the task must keep it alive
  // after this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  runtime.spawn_blocking([state = std::move(state), done]() mutable {
    replication_reconcile_loop(std::move(state));
    done->set_value();
  });
  return future;
}

}  // namespace fenra::server::loops::reconcile
