/*
 * Keeps this node's session claims current. On each tick a pass reads the live claim of every
 * registered session, chooses one step for it from presence, claimant and age, and carries that
 * step out by writing a claim, forgetting the session or doing nothing. The loop feeds each pass
 * the steps of the one before, so that only changes are logged. Registered sessions live in the
 * shared state; the step map belongs to the loop.
 */
#include "loops/session_claims/claims_pass.hpp"

#include <chrono>
#include <optional>

#include "fenra/base/log.hpp"
#include "fenra/base/overloaded.hpp"
#include "fenra/records/debug_writer.hpp"
#include "fenra/server/watch.hpp"
#include "node/loop_cadence/loop_grid.hpp"
#include "node/process/env_duration.hpp"

namespace fenra::server::loops::session_claims {

namespace {

namespace log = base::log;

using base::Overloaded;

// `later` - `earlier` >= `span`, exactly.
bool at_least(base::Instant earlier, base::Instant later, std::chrono::seconds span) {
  // The span is widened before multiplying, so a long one cannot overflow 64 bits as nanoseconds.
  // The bound is inclusive: for a span of 30 s, a gap of 30,000,000,000 ns passes and one of
  // 29,999,999,999 ns does not.
  return later.unix_nanos() - earlier.unix_nanos() >=
         static_cast<__int128>(span.count()) * 1'000'000'000;
}

}  // namespace

std::string debug_text(const SessionClaimDecision& decision, bool alternate) {
  const records::debug_detail::DebugWriter d(alternate);
  namespace c = session_claim_decision;
  return std::visit(Overloaded{
                        [](const c::Claim&) { return std::string("Claim"); },
                        [](const c::Renew&) { return std::string("Renew"); },
                        [](const c::Hold&) { return std::string("Hold"); },
                        [&](const c::Defer& v) {
                          return d.structure("Defer", {{"handler", d.text(v.handler)}});
                        },
                        [](const c::Lapse&) { return std::string("Lapse"); },
                    },
                    decision);
}

// Returns the step chosen for each session whose claim could be read; the caller passes it back as
// `previous` on the next tick.
StepMap run_session_claims_pass(const ClaimsNode& node, SessionClaimsState& state,
                                base::Instant now, const StepMap& previous) {
  const bool attended = state.is_attended();
  StepMap steps;
  for (const auto& [key, entry] : state.registered()) {
    std::optional<records::SessionClaim> live;
    try {
      live = live_claim(node, entry.owner_key_id, key, now);
    } catch (const std::exception& e) {
      log::debug(
          kTarget, "session claim renewal: read failed this tick",
          {{"community", key.community_id}, {"session", key.session_id}, {"error", e.what()}});
      // Skipping leaves the session out of the returned map, so its step is logged again after the
      // next successful read, even if unchanged.
      continue;
    }
    namespace c = session_claim_decision;
    SessionClaimDecision step;
    // The order of the tests matters. Absence comes first, so an unattended node neither claims
    // nor renews, whatever is live. The claimant is compared before the age, so another device's
    // claim is deferred to and not renewed. A claim of our own with no recorded write falls
    // through to Renew.
    if (!attended) {
      step = c::Lapse{};
    } else if (!live) {
      step = c::Claim{};
    } else if (live->claimant_key_id != entry.occurrence_key_id) {
      step = c::Defer{live->claimant_key_id};
    } else if (entry.last_written_at && !at_least(*entry.last_written_at, now, kRenewAfter)) {
      step = c::Hold{};
    } else {
      step = c::Renew{};
    }
    const bool renew = std::holds_alternative<c::Renew>(step);
    if (renew || std::holds_alternative<c::Claim>(step)) {
      const Me me{entry.owner_key_id, entry.occurrence_key_id};
      // A renewal hands on the live claim's own start time, while a fresh claim passes none.
      const std::optional<base::Instant> since =
          renew ? std::optional(live->claimed_at) : std::nullopt;
      // A failed write is only logged. The step is still recorded below, so the map tells what was
      // decided, not what was written.
      if (const auto error =
              write_session_claim(node, state, me, key.community_id, key.session_id, now, since)) {
        log::warn(
            kTarget, "session claim renewal could not write",
            {{"community", key.community_id}, {"session", key.session_id}, {"error", *error}});
      }
    } else if (std::holds_alternative<c::Lapse>(step)) {
      // Stays registered until its last claim has surely expired, so that a returning owner
      // finds it still tracked.
      if (!entry.last_written_at || at_least(*entry.last_written_at, now, kTtl)) state.forget(key);
    }
    steps.emplace(key, std::move(step));
  }
  // Steps are logged on change only: Hold, Hold, Renew over three passes gives two lines, for the
  // first Hold and for the Renew.
  for (const auto& [key, step] : steps) {
    const auto before = previous.find(key);
    if (before != previous.end() && before->second == step) continue;
    log::info(
        kTarget, "session claims",
        {{"community", key.community_id}, {"session", key.session_id}, {"step", debug_text(step)}});
  }
  return steps;
}

void run_session_claims_loop(const ClaimsNode& node, SessionClaimsState& state,
                             WatchReceiver shutdown) {
  const std::chrono::seconds period = node::process::env_duration("FENRA_SESSION_CLAIMS_PERIOD_SECS", kPeriod);
  node::loop_cadence::LoopCadence cadence = node::loop_cadence::new_loop_cadence("session_claims", period);
  log::info(kTarget, "session claims loop spawned (VR 3.1.3.1): one device handles each exchange",
            {{"period_secs", static_cast<std::uint64_t>(period.count())},
             {"ttl_secs", static_cast<std::uint64_t>(kTtl.count())},
             {"renew_after_secs", static_cast<std::uint64_t>(kRenewAfter.count())},
             {"presence_idle_secs", static_cast<std::uint64_t>(kPresenceIdle.count())}});
  // Returns true once the due time is reached and false when the loop should stop, either on the
  // shutdown signal or because its sender is gone.
  const node::loop_cadence::SleepUntil sleep_until = [&](node::loop_cadence::GridClock::time_point due) {
    for (;;) {
      if (shutdown.value() || shutdown.sender_gone()) return false;
      const auto left = due - node::loop_cadence::GridClock::now();
      if (left <= node::loop_cadence::GridClock::duration::zero()) return true;
      // Rounded up so that a remainder under a millisecond, say 0.4 ms, waits 1 ms instead of
      // becoming a zero wait that spins. The time is then measured again.
      if (shutdown.wait_for_true(std::chrono::ceil<std::chrono::milliseconds>(left))) return false;
    }
  };
  StepMap previous;
  while (node::loop_cadence::await_cadence_tick(cadence, sleep_until)) {
    // Checked again because shutdown may arrive between the tick falling due and the pass
    // starting.
    if (shutdown.value() || shutdown.sender_gone()) break;
    try {
      // If the pass throws, the assignment does not happen and `previous` keeps the last complete
      // map for the next comparison.
      previous = run_session_claims_pass(node, state, base::Instant::now(), previous);
    } catch (const std::exception& e) {
      // Nothing in a pass is meant to throw; a fault must not end the loop for the process.
      log::warn(kTarget, "session claims pass failed", {{"error", e.what()}});
    }
  }
  log::info(kTarget, "session claims loop stopped");
}

}  // namespace fenra::server::loops::session_claims
