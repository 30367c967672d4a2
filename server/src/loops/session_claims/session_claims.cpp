/*
 * Settles which of an owner's devices handles an exchange, through claims that run out unless
 * renewed. A tick registers the exchange, writes a claim when none is live and the owner is here,
 * and answers from the claim it then reads back. The loop pass walks the registered exchanges and
 * claims, renews, holds, defers or lapses each one. Both write through write_session_claim, whose
 * stamp in the register tells later passes when a renewal is due. Attendance and register have a
 * mutex each, and neither is held while claims are read or emitted.
 */
#include "loops/session_claims/session_claims.hpp"

#include <exception>

#include "node/sign_in/session.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/overloaded.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/federation/operational/session_claims.hpp"
#include "fenra/records/debug_writer.hpp"
#include "fenra/server/watch.hpp"
#include "node/process/env_duration.hpp"
#include "node/loop_cadence/loop_grid.hpp"
#include "node/serve_marker/process_instance.hpp"

namespace fenra::server::loops::session_claims {

namespace {

namespace log = base::log;
namespace json = base::json;

using base::Overloaded;

base::Instant plus(base::Instant at, std::chrono::seconds by) {
  return base::Instant{at.seconds + by.count(), at.nanos};
}

// `later` - `earlier` >= `span`, exactly.
bool at_least(base::Instant earlier, base::Instant later, std::chrono::seconds span) {
  // The span is widened before it is multiplied, so its nanoseconds cannot overflow 64 bits.
  // Equality counts: with a span of 10 s, 100.5 to 110.5 is enough and 100.5 to 110.4 is not. If
  // the clock steps back the difference is negative, and a positive span is not reached.
  return later.unix_nanos() - earlier.unix_nanos() >=
         static_cast<__int128>(span.count()) * 1'000'000'000;
}

}  // namespace

SessionClaimsState::SessionClaimsState(AttendanceSource source) : source_(std::move(source)) {}

void SessionClaimsState::mark_attended(MonoClock::time_point at) {
  std::lock_guard lock(attendance_mutex_);
  last_attended_ = at;
}

bool SessionClaimsState::is_attended(MonoClock::time_point now) const {
  std::optional<MonoClock::time_point> last;
  {
    std::lock_guard lock(attendance_mutex_);
    last = last_attended_;
  }
  // The source is optional and is called after the lock is released, so a slow one does not block
  // mark_attended. The later of the two times wins.
  if (source_) {
    const std::optional<MonoClock::time_point> other = source_();
    if (other && (!last || *other > *last)) last = other;
  }
  if (!last) return false;
  // Another thread may mark attendance after the caller took `now`, so a later time counts as
  // attended. The idle limit is exclusive: exactly kPresenceIdle ago is already away.
  return *last >= now || now - *last < kPresenceIdle;
}

void SessionClaimsState::register_exchange(const ExchangeKey& key, const std::string& owner_key_id,
                                           const std::string& occurrence_key_id) {
  std::lock_guard lock(register_mutex_);
  // An entry already there keeps its write stamps and only has its key ids refreshed. Every tick
  // comes through here, and a fresh entry each time would lose last_written_at and make the next
  // pass renew too early.
  TrackedExchange& entry = register_[key];
  entry.owner_key_id = owner_key_id;
  entry.occurrence_key_id = occurrence_key_id;
}

void SessionClaimsState::stamp_written(const ExchangeKey& key, base::Instant written_at,
                                       base::Instant claimed_at) {
  std::lock_guard lock(register_mutex_);
  const auto found = register_.find(key);
  // An exchange forgotten in the meantime is not brought back by a late stamp.
  if (found == register_.end()) return;
  found->second.last_written_at = written_at;
  found->second.claimed_at = claimed_at;
}

std::vector<std::pair<ExchangeKey, TrackedExchange>> SessionClaimsState::registered() const {
  std::lock_guard lock(register_mutex_);
  // A copy, because the pass calls stamp_written and forget while it iterates, and both take this
  // mutex and may change the map.
  return {register_.begin(), register_.end()};
}

std::optional<TrackedExchange> SessionClaimsState::tracked(const ExchangeKey& key) const {
  std::lock_guard lock(register_mutex_);
  const auto found = register_.find(key);
  if (found == register_.end()) return std::nullopt;
  return found->second;
}

void SessionClaimsState::forget(const ExchangeKey& key) {
  std::lock_guard lock(register_mutex_);
  register_.erase(key);
}

SessionClaimsState& session_claims_state() {
  // Lives until the process ends: ticks and the loop may still run while statics are destroyed.
  static SessionClaimsState* const state = new SessionClaimsState(&node::sign_in::owner_last_seen);
  return *state;
}

Pen choose_pen(std::string_view occurrence, const std::optional<std::string>& node_signer_key_id,
               const std::optional<std::string>& federation_key_id) {
  // The node signer wins when both ids match; an absent id matches nothing.
  if (node_signer_key_id && *node_signer_key_id == occurrence) return Pen::NodeSigner;
  if (federation_key_id && *federation_key_id == occurrence) return Pen::EngineSigner;
  return Pen::None;
}

std::string no_pen_text(std::string_view occurrence) {
  return "this process holds no pen for occurrence " + std::string(occurrence) +
         " \u2014 a claim is its self-report";
}

std::optional<records::SessionClaim> live_claim(const ClaimsNode& node, std::string_view owner,
                                                const ExchangeKey& key, base::Instant now) {
  return federation::operational::resolve_session_claim(node.directory(), owner, key.community_id,
                                                        key.session_id, now, kTtl);
}

records::EmitAttestationInput claim_input(const std::string& community_id,
                                          const std::string& session_id, base::Instant claimed_at,
                                          base::Instant valid_until) {
  json::Object envelope;
  envelope.push_back("claimed_at", node::serve_marker::rfc3339_millis(claimed_at));
  envelope.push_back("community_id", community_id);
  envelope.push_back("dimension", std::string(records::kSessionClaimDimension));
  envelope.push_back("score", json::Value(1.0));
  envelope.push_back("session_id", session_id);
  // The expiry goes out twice, here as text in milliseconds and below as expires_at. Both must
  // come from the same `valid_until`, or the envelope and the attestation would disagree.
  envelope.push_back("valid_until", node::serve_marker::rfc3339_millis(valid_until));
  records::EmitAttestationInput input = engine::emit_input(
      "scores", codecs::read_envelope_core(json::Value(std::move(envelope))), "self");
  input.weight = 1.0;
  input.expires_at = valid_until;
  return input;
}

std::optional<std::string> write_session_claim(const ClaimsNode& node, SessionClaimsState& state,
                                               const Me& me, const std::string& community_id,
                                               const std::string& session_id, base::Instant now,
                                               std::optional<base::Instant> since) {
  const base::Instant valid_until = plus(now, kTtl);
  // A renewal keeps its first claim time for about a day, then restamps it.
  const base::Instant claimed_at =
      since && !(plus(*since, kClaimTimeKept) < valid_until) ? *since : now;
  records::EmitAttestationInput input =
      claim_input(community_id, session_id, claimed_at, valid_until);
  const std::string claimed_text = node::serve_marker::rfc3339_millis(claimed_at);
  const std::string until_text = node::serve_marker::rfc3339_millis(valid_until);
  std::string attestation_id;
  try {
    attestation_id = node.emit_claim(me.occurrence_key_id, std::move(input));
  } catch (const std::exception& e) {
    // The returned text means failure and nullopt means success. Nothing has been stamped at this
    // point, so a failed renewal is still due on the next pass.
    return std::string(e.what());
  }
  state.stamp_written({community_id, session_id}, now, claimed_at);
  log::info(kTarget,
            "session claim WRITTEN \u2014 this device holds the exchange while the person is here",
            {{"community", community_id},
             {"session", session_id},
             {"occurrence", me.occurrence_key_id},
             {"attestation_id", attestation_id},
             {"claimed_at", claimed_text},
             {"valid_until", until_text},
             {"renewal", since.has_value() && claimed_at == *since}});
  node.kick_replication("session:claim");
  return std::nullopt;
}

ClaimHandling session_claim_tick(const ClaimsNode& node, SessionClaimsState& state, const Me& me,
                                 const std::string& community_id, const std::string& session_id,
                                 std::string_view site, base::Instant now) {
  const ExchangeKey key{community_id, session_id};
  std::optional<records::SessionClaim> live;
  try {
    live = live_claim(node, me.owner_key_id, key, now);
  } catch (const std::exception& e) {
    log::warn(kTarget, "session claim: the handler read failed \u2014 nobody acts this tick",
              {{"site", site},
               {"community", community_id},
               {"session", session_id},
               {"error", e.what()}});
    // A failed read does not show that the exchange is free. Claiming on it could contest another
    // device's live claim, so the tick ends before it registers or writes anything.
    return {};
  }
  // Must come before the write, since stamp_written ignores keys that are not registered. It also
  // happens when another device holds the claim, so that the loop can take over once that claim is
  // gone.
  state.register_exchange(key, me.owner_key_id, me.occurrence_key_id);
  if (!live && state.is_attended()) {
    if (const auto error =
            write_session_claim(node, state, me, community_id, session_id, now, std::nullopt)) {
      log::warn(kTarget, "session claim: this device is attended and could not write its claim",
                {{"site", site},
                 {"community", community_id},
                 {"session", session_id},
                 {"error", *error}});
    } else {
      try {
        // Reads back instead of assuming success: another device may have claimed at the same
        // moment, and the answer must follow the claim that resolves as live.
        live = live_claim(node, me.owner_key_id, key, now);
      } catch (const std::exception&) {
        live.reset();  // counts as no live claim this tick
      }
    }
  }
  // Also reached when the write or the read-back failed, so this device does not act on a claim it
  // could not confirm.
  if (!live) {
    log::info(kTarget,
              "session claim: unclaimed \u2014 nobody acts (the person is on none of their "
              "devices that can handle this; it runs where they next are)",
              {{"site", site},
               {"community", community_id},
               {"session", session_id},
               {"attended", state.is_attended()}});
    return {};
  }
  if (live->claimant_key_id == me.occurrence_key_id) {
    log::debug(kTarget, "session claim: handled HERE \u2014 this device acts",
               {{"site", site},
                {"community", community_id},
                {"session", session_id},
                {"occurrence", live->claimant_key_id}});
    return {ClaimHandling::Kind::Here, {}};
  }
  log::info(kTarget,
            "session claim: handled by occurrence " + live->claimant_key_id +
                " \u2014 this device does not act",
            {{"site", site},
             {"community", community_id},
             {"session", session_id},
             {"handler", live->claimant_key_id}});
  return {ClaimHandling::Kind::Elsewhere, live->claimant_key_id};
}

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

StepMap run_session_claims_pass(const ClaimsNode& node, SessionClaimsState& state,
                                base::Instant now, const StepMap& previous) {
  // Read once, so that one pass judges all exchanges by the same answer.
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
      // Leaves no step for this exchange, so the next pass that can read it logs its step again
      // even if nothing changed.
      continue;
    }
    namespace c = session_claim_decision;
    SessionClaimDecision step;
    if (!attended) {
      // Absence is tested first and outranks any live claim. Lapsing writes nothing: the claim
      // just runs out. An entry this process never wrote a claim for is dropped in the same pass.
      step = c::Lapse{};
    } else if (!live) {
      step = c::Claim{};
    } else if (live->claimant_key_id != entry.occurrence_key_id) {
      step = c::Defer{live->claimant_key_id};
    } else if (entry.last_written_at && !at_least(*entry.last_written_at, now, kRenewAfter)) {
      step = c::Hold{};
    } else {
      // Reached only when the live claim is this device's own. If renewal is due after 60 s, say,
      // a claim written at 100 is held at 130 and renewed at 160. A claim without a stamp, such as
      // one from before a restart, is renewed at once.
      step = c::Renew{};
    }
    const bool renew = std::holds_alternative<c::Renew>(step);
    if (renew || std::holds_alternative<c::Claim>(step)) {
      const Me me{entry.owner_key_id, entry.occurrence_key_id};
      // A renewal implies a live claim, so the dereference is valid. A new claim passes no earlier
      // time and starts at `now`.
      const std::optional<base::Instant> since =
          renew ? std::optional(live->claimed_at) : std::nullopt;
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
    // Records what was decided, even if the write failed.
    steps.emplace(key, std::move(step));
  }
  for (const auto& [key, step] : steps) {
    const auto before = previous.find(key);
    // The steps Hold, Hold, Renew, Hold give three log lines. Defer compares its handler too, so a
    // move from one other device to another is logged.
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
  // Answers true once the tick is due and false when the loop should stop. A vanished sender
  // counts as a stop, as nobody could signal one any more.
  const node::loop_cadence::SleepUntil sleep_until = [&](node::loop_cadence::GridClock::time_point due) {
    for (;;) {
      if (shutdown.value() || shutdown.sender_gone()) return false;
      const auto left = due - node::loop_cadence::GridClock::now();
      if (left <= node::loop_cadence::GridClock::duration::zero()) return true;
      // Rounded up, because 0.4 ms cut down to 0 would make this loop spin until the tick is due.
      // An early wake merely goes round again.
      if (shutdown.wait_for_true(std::chrono::ceil<std::chrono::milliseconds>(left))) return false;
    }
  };
  StepMap previous;
  while (node::loop_cadence::await_cadence_tick(cadence, sleep_until)) {
    if (shutdown.value() || shutdown.sender_gone()) break;
    try {
      // If the pass throws, `previous` keeps the steps of the last completed pass, and the next
      // one is compared with those.
      previous = run_session_claims_pass(node, state, base::Instant::now(), previous);
    } catch (const std::exception& e) {
      // Nothing in a pass is meant to throw; a fault must not end the loop for the process.
      log::warn(kTarget, "session claims pass failed", {{"error", e.what()}});
    }
  }
  log::info(kTarget, "session claims loop stopped");
}

}  // namespace fenra::server::loops::session_claims
