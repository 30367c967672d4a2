/*
 * Decides which of a person's devices answers in an exchange, and writes this device's claim when
 * nobody holds it. A tick reads the live claim, registers the exchange, claims it if the person is
 * present here and no claim is live, then reads again and acts on that second answer.
 * SessionClaimsState keeps the last sign of presence and the register of exchanges under two
 * separate mutexes, and no method here holds both. Signing and directory reads go through
 * ClaimsNode, outside these locks.
 */
#include "node/session_claims/session_claims.hpp"

#include <exception>

#include "node/sign_in/session.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/federation/operational/session_claims.hpp"
#include "node/serve_marker/process_instance.hpp"

namespace fenra::server::loops::session_claims {

namespace {

namespace log = base::log;
namespace json = base::json;

// Whole seconds are added, so the nanos stay valid without a carry.
base::Instant plus(base::Instant at, std::chrono::seconds by) {
  return base::Instant{at.seconds + by.count(), at.nanos};
}

}  // namespace

// The source may be empty; presence then rests on mark_attended alone.
SessionClaimsState::SessionClaimsState(AttendanceSource source) : source_(std::move(source)) {}

void SessionClaimsState::mark_attended(MonoClock::time_point at) {
  std::lock_guard lock(attendance_mutex_);
  last_attended_ = at;
}

// Takes the later of the own mark and the source's, so presence seen by either is enough. With
// neither, nobody is here.
bool SessionClaimsState::is_attended(MonoClock::time_point now) const {
  std::optional<MonoClock::time_point> last;
  {
    // The lock covers only the copy, so source_ runs without it and may take locks of its own.
    std::lock_guard lock(attendance_mutex_);
    last = last_attended_;
  }
  if (source_) {
    const std::optional<MonoClock::time_point> other = source_();
    if (other && (!last || *other > *last)) last = other;
  }
  if (!last) return false;
  // A mark newer than `now`, set by another thread after `now` was taken, counts as present. The
  // limit is exclusive: exactly kPresenceIdle after the last mark the person is away.
  return *last >= now || now - *last < kPresenceIdle;
}

// Creates the entry or refreshes its two key ids; the write times of an existing entry are kept,
// so calling it on every tick loses nothing.
void SessionClaimsState::register_exchange(const ExchangeKey& key, const std::string& owner_key_id,
                                           const std::string& occurrence_key_id) {
  std::lock_guard lock(register_mutex_);
  TrackedExchange& entry = register_[key];
  entry.owner_key_id = owner_key_id;
  entry.occurrence_key_id = occurrence_key_id;
}

void SessionClaimsState::stamp_written(const ExchangeKey& key, base::Instant written_at,
                                       base::Instant claimed_at) {
  std::lock_guard lock(register_mutex_);
  const auto found = register_.find(key);
  // An exchange forgotten while its claim was being signed is not brought back by the stamp.
  if (found == register_.end()) return;
  found->second.last_written_at = written_at;
  found->second.claimed_at = claimed_at;
}

// Hands out a copy, so a caller can walk it and call forget or stamp_written without holding the
// lock.
std::vector<std::pair<ExchangeKey, TrackedExchange>> SessionClaimsState::registered() const {
  std::lock_guard lock(register_mutex_);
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

// The node signer is asked first, so it signs when both key ids equal the occurrence. An empty key
// id matches nothing.
Pen choose_pen(std::string_view occurrence, const std::optional<std::string>& node_signer_key_id,
               const std::optional<std::string>& federation_key_id) {
  if (node_signer_key_id && *node_signer_key_id == occurrence) return Pen::NodeSigner;
  if (federation_key_id && *federation_key_id == occurrence) return Pen::EngineSigner;
  return Pen::None;
}

std::string no_pen_text(std::string_view occurrence) {
  return "this process holds no pen for occurrence " + std::string(occurrence) +
         " \u2014 a claim is its self-report";
}

// The one place where liveness is decided, shared by the tick and the owner's view. It lets the
// directory's exceptions through, and callers catch them.
std::optional<records::SessionClaim> live_claim(const ClaimsNode& node, std::string_view owner,
                                                const ExchangeKey& key, base::Instant now) {
  return federation::operational::resolve_session_claim(node.directory(), owner, key.community_id,
                                                        key.session_id, now, kTtl);
}

// The end of validity goes in twice, as envelope text cut to milliseconds and as expires_at with
// its full nanos.
records::EmitAttestationInput claim_input(const std::string& community_id,
                                          const std::string& session_id, base::Instant claimed_at,
                                          base::Instant valid_until) {
  json::Object envelope;
  envelope.push_back("claimed_at", node::serve_marker::rfc3339_millis(claimed_at));
  envelope.push_back("community_id", community_id);
  envelope.push_back("dimension", std::string(records::kSessionClaimDimension));
  envelope.push_back("score", json::Value(1.0));
  envelope.push_back("session_id", session_id);
  envelope.push_back("valid_until", node::serve_marker::rfc3339_millis(valid_until));
  records::EmitAttestationInput input = engine::emit_input(
      "scores", codecs::read_envelope_core(json::Value(std::move(envelope))), "self");
  input.weight = 1.0;
  input.expires_at = valid_until;
  return input;
}

// Returns nothing on success and the error text otherwise. `since` is the first claim time of a
// claim being renewed, empty for a new one.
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
    // Nothing has been stamped or kicked yet, so a failed write leaves the state as it was.
    return std::string(e.what());
  }
  // Takes effect only for a registered exchange, which is why session_claim_tick registers before
  // it writes.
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
  // Comes after the signing has succeeded, so that the kick finds a claim to carry to the other
  // devices.
  node.kick_replication("session:claim");
  return std::nullopt;
}

// Returns Here only when the directory names this occurrence as the handler; attendance or a
// successful write alone is not enough. It throws neither read nor write failures but logs them or
// counts them as unclaimed.
ClaimHandling session_claim_tick(const ClaimsNode& node, SessionClaimsState& state, const Me& me,
                                 const std::string& community_id, const std::string& session_id,
                                 std::string_view site, base::Instant now) {
  const ExchangeKey key{community_id, session_id};
  std::optional<records::SessionClaim> live;
  try {
    live = live_claim(node, me.owner_key_id, key, now);
  } catch (const std::exception& e) {
    // An unknown handler may be another device, so no claim is attempted and the exchange is not
    // registered on this tick.
    log::warn(kTarget, "session claim: the handler read failed \u2014 nobody acts this tick",
              {{"site", site},
               {"community", community_id},
               {"session", session_id},
               {"error", e.what()}});
    return {};
  }
  // Registered whoever holds the claim, even when nobody does.
  state.register_exchange(key, me.owner_key_id, me.occurrence_key_id);
  // Presence matters only while no claim is live; a claim held by another device is not taken over
  // from here.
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
        // Another device may have claimed at the same time, so the directory is asked again and
        // its answer settles who acts.
        live = live_claim(node, me.owner_key_id, key, now);
      } catch (const std::exception&) {
        live.reset();  // counts as no live claim this tick
      }
    }
  }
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
  // Compared with the occurrence and not the owner, since all devices of the person share the
  // owner key id.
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
  // Carries the handler's key id, so the caller can tell which device is answering.
  return {ClaimHandling::Kind::Elsewhere, live->claimant_key_id};
}

}  // namespace fenra::server::loops::session_claims
