/*
 * Waits for a grid tick, a nudge or a stop, runs the supplied reconcile pass, and then logs what
 * changed. A failed pass goes to the back-off and straight back to waiting, so the peer diff, the
 * rooting verdicts and the stall check only follow a good pass. The work itself comes in through
 * callbacks in the args, while the last peer set, the logged verdicts, the back-off and the
 * schedule are locals that end with the loop. Both waiting helpers look at the shutdown watch in
 * slices of about 100 ms at most.
 */
#include "loops/delivery/delivery_loop.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "node/config_plane/reconcile.hpp"
#include "node/degradation/degradation.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "node/loop_cadence/loop_grid.hpp"
#include "loops/reconcile/reconcile_loop.hpp"

namespace fenra::server::loops::delivery {

namespace {

// Same text as kDeliveryTarget in controller.hpp, repeated because that header is not included
// here; change both together or the delivery log lines split over two targets.
constexpr std::string_view kTarget = "fenra_server::federation_delivery";
constexpr std::string_view kLoopName = "federation_delivery";
// How often a waiting loop looks at its stop signal.
constexpr std::chrono::milliseconds kStopPoll{100};

using Clock = std::chrono::steady_clock;

// A vanished sender counts as a stop, since nobody would be left to signal one.
bool stopping(const WatchReceiver& stop) { return stop.value() || stop.sender_gone(); }

// Renders the items as one JSON array string for a log field, so an empty list shows as [] and a
// comma inside an item stays unambiguous.
std::string list_text(const std::vector<std::string>& items) {
  base::json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return base::json::write_compact(base::json::Value(std::move(out)));
}

enum class Woken { kTick, kNudge, kStop };

// A tick is taken off the cadence here; a nudge leaves the next grid point where it was.
Woken wait_for_tick(const DeliveryLoopArgs& args, node::config_plane::ConfigWake& nudge,
                    node::loop_cadence::LoopCadence& schedule) {
  while (true) {
    // Checked before the due time, so a stop wins over a tick that is due at the same moment.
    if (stopping(args.shutdown)) return Woken::kStop;
    const auto now = Clock::now();
    const auto due = node::loop_cadence::cadence_due(schedule);
    if (now >= due) {
      node::loop_cadence::take_cadence_tick(schedule, now);
      return Woken::kTick;
    }
    // The cast drops fractions of a millisecond: with 0.4 ms left it gives 0, and without the
    // added millisecond the loop would spin on zero-length waits until the tick. The cap at
    // kStopPoll bounds how long a stop can go unseen.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
    if (nudge.wait_for(std::min(left + std::chrono::milliseconds(1), kStopPoll))) {
      return Woken::kNudge;
    }
  }
}

// True when the sleep ran out; false when shutdown arrived first.
bool sleep_or_stop(const WatchReceiver& shutdown, std::chrono::seconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    if (stopping(shutdown)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (shutdown.wait_for_true(std::min(left + std::chrono::milliseconds(1), kStopPoll))) {
      return false;
    }
  }
  // Looks once more, so a stop that arrives in the last slice, or during an empty span that never
  // enters the loop, still ends the caller.
  return !stopping(shutdown);
}

std::vector<std::string> process_degradation_codes() {
  std::vector<std::string> codes;
  for (const auto& entry : node::degradation::degradation_entries()) codes.push_back(entry.code);
  return codes;
}

// Reads a string member and gives the fallback when the report is not an object, lacks the member
// or holds another type there, so an odd report can't break the verdict step.
std::string member_text(const base::json::Value& report, std::string_view name,
                        std::string fallback) {
  if (!report.is_object()) return fallback;
  const base::json::Value* member = report.find(name);
  if (member == nullptr || !member->is_string()) return fallback;
  return member->as_string();
}

}  // namespace

PassBackoff::PassBackoff(std::chrono::seconds cadence)
    : base_(cadence), ceiling_(std::max(cadence, std::chrono::seconds(300))), next_(cadence) {}

// Hands out the current sleep and then doubles the stored one. With a 30 s cadence the sleeps are
// 30, 60, 120, 240, 300, 300; at_ceiling is judged on the next sleep, so it is already true on the
// fourth failure, which still sleeps 240 s. The failure count stops at its maximum instead of
// wrapping to 0.
PassBackoff::Step PassBackoff::fail() {
  const std::chrono::seconds sleep = next_;
  next_ = std::min(next_ * 2, ceiling_);
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  return {sleep, failures_, next_ >= ceiling_};
}

void PassBackoff::succeed() {
  next_ = base_;
  failures_ = 0;
}

void federation_delivery_loop(DeliveryLoopArgs args) {
  // At least one second: a zero cadence would also defeat the back-off, because doubling 0 stays
  // 0.
  const std::chrono::seconds cadence = std::max(args.cadence, std::chrono::seconds(1));
  const std::shared_ptr<node::config_plane::ConfigWake> nudge =
      args.nudge ? args.nudge : node::replication_reconcile_signal();
  const auto degradation_codes =
      args.degradation_codes ? args.degradation_codes : &process_degradation_codes;
  node::loop_cadence::LoopCadence schedule = node::loop_cadence::new_loop_cadence(kLoopName, cadence);
  const auto phase = schedule.slot_offset;
  base::log::info(kTarget,
                  "federation-delivery reconcile loop started (consent:replication topology "
                  "\u2192 set_peers)",
                  {{"cadence_secs", static_cast<std::uint64_t>(cadence.count())},
                   {"phase_secs", std::to_string(std::chrono::duration<double>(phase).count())}});
  // The default captures the shutdown watch by reference, which holds because args is this
  // function's own by-value parameter and outlives the lambda.
  const std::function<bool(std::chrono::seconds)> pause =
      args.pause ? args.pause
                 : [&shutdown = args.shutdown](std::chrono::seconds span) {
                     return sleep_or_stop(shutdown, span);
                   };
  PassBackoff backoff(cadence);
  std::optional<loops::reconcile::PeerSet> previous;
  std::set<std::string> verdicts_logged;

  while (true) {
    const Woken woken = wait_for_tick(args, *nudge, schedule);
    if (woken == Woken::kStop) {
      base::log::info(kTarget, "federation-delivery reconcile loop shutting down");
      return;
    }
    if (woken == Woken::kNudge) {
      base::log::debug(kTarget,
                       "federation-delivery reconcile woken by a nudge (a grant was just "
                       "authored)");
    }

    loops::reconcile::PeerSet peers;
    try {
      peers = args.pass(args.node_key_id);
    } catch (const std::exception& error) {
      // The tick was already taken when the wait returned, so after the back-off the loop goes
      // through wait_for_tick again: the retry comes at the next due grid point or nudge, not
      // necessarily the moment the sleep ends.
      const PassBackoff::Step step = backoff.fail();
      base::log::warn(
          kTarget,
          "federation-delivery reconcile tick failed \u2014 backing off. This tick reads the "
          "consent topology back out of the MRG and applies it to the live runtime, so a "
          "persistent failure here freezes the peer set at whatever it last was: rows keep being "
          "authored and none of the topology changes take. A directory error points at the "
          "substrate; a runtime error points at the transport (an edge booted with "
          "disable_reticulum, or a dead link)",
          {{"error", error.what()},
           {"consecutive_failures", step.consecutive_failures},
           {"backoff_secs", static_cast<std::uint64_t>(step.sleep.count())},
           {"at_ceiling", step.at_ceiling}});
      if (!pause(step.sleep)) {
        base::log::info(kTarget, "federation-delivery reconcile loop shutting down (during backoff)");
        return;
      }
      // Skips the diff, so a failed pass is not mistaken for an empty peer set and the last good
      // one stays the basis for comparison.
      continue;
    }
    backoff.succeed();

    // The loop never assigns `previous` itself; this call is the only place that can update it. No
    // result means nothing to log, which keeps the warning about having no peers from repeating on
    // each unchanged tick.
    if (auto change = loops::reconcile::diff_consent_peers(previous, peers, args.kick)) {
      if (!peers.empty()) {
        base::log::info(kTarget,
                        "federation delivery converged to " + std::to_string(peers.size()) +
                            " consent peers",
                        {{"consent_peers", static_cast<std::uint64_t>(peers.size())},
                         {"gained", list_text(change->first)},
                         {"lost", list_text(change->second)}});
      } else {
        base::log::warn(
            kTarget,
            "federation delivery has NO consent peers \u2014 nothing will replicate off this "
            "node, and no error will be raised because there is nobody to fail to reach. Rooting "
            "is not enough: a canonical becomes a REPLICATION peer only once an owner authors a "
            "`consent:replication` grant to it (POST /v1/federation/peering, after the claim). If "
            "a grant does exist, it is not being read back as live \u2014 check it is not "
            "withdrawn, that its audience covers the peer, and that the peer key in the grant is "
            "the peer's NODE key: a grant naming a PERSON is not routable, because a person's "
            "fed-ID carries no transport binding",
            {{"consent_peers", static_cast<std::uint64_t>(0)}});
      }
    }

    // Stays empty when the callback is unset or throws, and either way the verdict step is
    // skipped.
    std::optional<std::vector<std::string>> consent_peers;
    try {
      if (args.consent_peers) consent_peers = args.consent_peers(args.node_key_id);
    } catch (const std::exception&) {
      // A failed listing only skips this tick's verdicts.
    }
    if (consent_peers && args.verdict) {
      for (const std::string& peer : *consent_peers) {
        // Runs outside the try blocks, so the callback has to keep its promise not to throw; an
        // exception here would end the loop.
        const base::json::Value report = args.verdict(peer);
        const std::string verdict = member_text(report, "verdict", "?");
        const std::string kind = member_text(report, "kind", "");
        // The set is never cleared while the loop runs. If a peer goes from confirmed to another
        // verdict and back with the same kinds, the first two are logged and the return is silent.
        if (!verdicts_logged.insert(peer + ":" + verdict + ":" + kind).second) continue;
        if (verdict == "confirmed") {
          base::log::info(kTarget,
                          "rooting verdict: CONFIRMED \u2014 this node roots the peer through "
                          "the pinned anchor",
                          {{"peer", peer}});
        } else {
          base::log::warn(kTarget,
                          "rooting verdict: NOT confirmed \u2014 every plane that needs "
                          "attribution (Attestation, Community) will withhold toward this peer "
                          "until it is. `report.detail` names the failing link",
                          {{"peer", peer},
                           {"verdict", verdict},
                           {"report", base::json::write_compact(report)}});
        }
      }
    }

    const std::vector<std::string> codes = degradation_codes();
    // Either stall code is enough. The check comes after the pass, so a stalled node still
    // reconciles and only then gives up time.
    const bool stalled = std::any_of(codes.begin(), codes.end(), [](const std::string& code) {
      return code == "resource.io_stall" || code == "resource.cpu_stall";
    });
    if (stalled) {
      base::log::debug(kTarget,
                       "federation-delivery: resource stall \u2014 pausing one reconcile cadence "
                       "to leave scheduling headroom");
      if (!pause(cadence)) return;
      // No tick right after the pause: the first grid point later than now + cadence.
      node::loop_cadence::defer_cadence_to(schedule, Clock::now() + schedule.period);
    }
  }
}

}  // namespace fenra::server::loops::delivery
