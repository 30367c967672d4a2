/*
 * Routes inbound replication frames to the handler registered for their peer and envelope kind.
 * ingest_replication_frame is the entry: it settles which peer a frame belongs to, hands it to the
 * registry route if one is set, and otherwise calls FrameRoutes::route_inbound_bytes and turns the
 * RouteOutcome into counters and log lines. Replies are matched by round against what an initiator
 * is waiting for; other frames go to a responder, which the factory builds when none is
 * registered. FrameRoutes guards its install-once parts and its two handler maps with separate
 * mutexes, and frames are put into inboxes after those locks are released.
 */
#include "fenra/edge/frame_router/router.hpp"

#include <algorithm>
#include <chrono>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"

namespace fenra::edge::frame_router {

namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "fenra_edge::edge";
// For the lines FrameRoutes logs itself; the ingest path logs under kTarget.
constexpr std::string_view kRegistryTarget = "fenra_edge::replication::registry";

// One process-wide throttle per log line, each with a 60-second window: lines per key per
// window, then keys tracked.
struct Throttles {
  // Keyed by transport_id, like bootstrap and unattributed, because the peer may not be known yet;
  // the other three are keyed by peer.
  LogThrottle ingest{std::chrono::seconds(60), 8, 16};
  LogThrottle routed{std::chrono::seconds(60), 8, 256};  // shared by both routed lines
  LogThrottle inbox_full{std::chrono::seconds(60), 5, 256};
  LogThrottle bootstrap{std::chrono::seconds(60), 5, 16};
  LogThrottle unattributed{std::chrono::seconds(60), 5, 16};
  LogThrottle reply_dropped{std::chrono::seconds(60), 5, 256};
};
Throttles& throttles() {
  // A function-local static is built on the first call, and the language makes that first call
  // safe across threads.
  static Throttles held;
  return held;
}

std::string_view kind_token(EnvelopeKind kind) { return replication::envelope_kind_token(kind); }

// Wall-clock time, to be comparable with the since_unix_ms of a driver. It can step backwards, so
// differences need clamping.
std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Meant for failed sends only, since each result other than Full reads as a closed channel.
std::string sent_error(BoundedInbox<ReplyItem>::Sent sent) {
  return sent == BoundedInbox<ReplyItem>::Sent::Full ? "no available capacity" : "channel closed";
}

// Expected 7 and round 9 give "RoundMismatch { expected: 7, got: 9 }". Kinds other than the three
// dropped-reply ones give an empty string.
std::string detail_of(const RouteOutcome& outcome) {
  switch (outcome.kind) {
    case RouteOutcome::Kind::NoInitiator:
      return "NoInitiator";
    case RouteOutcome::Kind::NoRoundInFlight:
      return "NoRoundInFlight";
    case RouteOutcome::Kind::RoundMismatch:
      return "RoundMismatch { expected: " + std::to_string(outcome.expected) +
             ", got: " + std::to_string(outcome.round) + " }";
    default:
      return {};
  }
}

// The default answers for RoundMismatch and everything else, so call this only with one of the
// three dropped-reply kinds, as ingest_replication_frame does.
std::string_view reason_of(const RouteOutcome& outcome) {
  switch (outcome.kind) {
    case RouteOutcome::Kind::NoInitiator:
      return "no_initiator";
    case RouteOutcome::Kind::NoRoundInFlight:
      return "no_round_in_flight";
    default:
      return "round_mismatch";
  }
}

}  // namespace

std::string_view driver_phase_name(std::uint8_t phase) noexcept {
  switch (phase) {
    case 1:
      return "stepping";
    case 2:
      return "sending";
    // Phase 0 and any number without a case of its own read as idle.
    default:
      return "idle";
  }
}

// The lower-case form is also the key under which inbox drops are counted by role, so changing it
// changes the metric.
std::string_view replication_role_label(ReplicationRole role) noexcept {
  return role == ReplicationRole::Initiator ? "initiator" : "responder";
}

std::string_view debug_name(ReplicationRole role) noexcept {
  return role == ReplicationRole::Initiator ? "Initiator" : "Responder";
}

void InitiatorHandler::begin_round(std::uint64_t round,
                                   std::shared_ptr<BoundedInbox<ReplyItem>> inbox) {
  {
    // The inbox goes in before the round number is published. A deliver_reply that sees the new
    // round through its acquire load will then also find the inbox; in the opposite order a
    // matching reply could meet an empty slot and be dropped.
    std::lock_guard lock(mutex_);
    round_inbox_ = std::move(inbox);
  }
  round_in_flight.store(round, std::memory_order_release);
}

void InitiatorHandler::end_round() {
  // The reverse of begin_round: the number is cleared first, so new replies stop matching before
  // the inbox disappears. A reply that loaded the old number just before may still find no inbox,
  // which deliver_reply handles.
  round_in_flight.store(0, std::memory_order_release);
  std::lock_guard lock(mutex_);
  round_inbox_.reset();
}

// Hands out a shared_ptr copy, so the inbox outlives an end_round that runs while a reply is being
// put into it.
std::shared_ptr<BoundedInbox<ReplyItem>> InitiatorHandler::round_inbox() const {
  std::lock_guard lock(mutex_);
  return round_inbox_;
}

// Picks the inbox by round. With round 7 in flight and 9 on standby, a reply for 7 goes to the
// round inbox, one for 9 to the standing inbox, and one for 8 is a mismatch that reports 7 as
// expected.
ReplyDelivery deliver_reply(const InitiatorHandler& initiator, FrameMessage message,
                            std::uint64_t round) {
  using Kind = ReplyDelivery::Kind;
  const auto answer = [](Kind kind, std::uint64_t expected = 0, std::uint64_t got = 0,
                         std::string error = {}) {
    return ReplyDelivery{kind, expected, got, std::move(error)};
  };
  // Without a standing inbox the whole handler counts as unable to take replies, even for the
  // round in flight. This check also makes the later dereferences of standing_inbox valid.
  if (!initiator.standing_inbox) return answer(Kind::NoInbox);
  // Moves the message out, so it may run only once per call; each path below returns straight
  // after it.
  const auto offer = [&](BoundedInbox<ReplyItem>& inbox) -> ReplyDelivery {
    const auto sent = inbox.try_send({std::move(message), round});
    if (sent == BoundedInbox<ReplyItem>::Sent::Delivered) return answer(Kind::Delivered);
    // Full stands for a closed inbox too; only the error text tells the two apart.
    return answer(Kind::Full, 0, 0, sent_error(sent));
  };
  // Each number is loaded once, so all the comparisons below work on the same pair even if the
  // driver moves on meanwhile.
  const std::uint64_t in_flight = initiator.round_in_flight.load(std::memory_order_acquire);
  const std::uint64_t standby = initiator.standby_round.load(std::memory_order_acquire);
  if (in_flight == 0) {
    // The test for a non-zero standby keeps a reply with round 0 from matching an unset standby.
    if (standby != 0 && standby == round) return offer(*initiator.standing_inbox);
    if (standby == 0) return answer(Kind::NoRoundInFlight);
    // With nothing in flight, standby is the only round being waited for, so that is the one
    // reported as expected.
    return answer(Kind::RoundMismatch, standby, round);
  }
  if (in_flight != round) {
    if (standby != 0 && standby == round) return offer(*initiator.standing_inbox);
    return answer(Kind::RoundMismatch, in_flight, round);
  }
  const std::shared_ptr<BoundedInbox<ReplyItem>> inbox = initiator.round_inbox();
  // The round can end between the load above and this point; the reply then counts as having no
  // round to go to.
  if (!inbox) return answer(Kind::NoRoundInFlight);
  return offer(*inbox);
}

// Unlike deliver_reply, this compares no rounds: the round and flags travel with the message for
// the responder to use. The error pointer may be null and is written only on failure.
bool deliver_request(const ResponderHandler& responder, FrameMessage message, std::uint64_t round,
                     std::uint8_t flags, std::string* error) {
  if (!responder.inbox) {
    if (error) *error = "handler has no responder inbox";
    return false;
  }
  const auto sent = responder.inbox->try_send({std::move(message), round, flags});
  if (sent == BoundedInbox<ResponderItem>::Sent::Delivered) return true;
  if (error) {
    *error = sent == BoundedInbox<ResponderItem>::Sent::Full ? "no available capacity"
                                                             : "channel closed";
  }
  return false;
}

// The first id stays for good. Setting the same id again is silent, and a different one only logs
// a warning.
void FrameRoutes::set_local_key_id(std::string key_id) {
  std::unique_lock lock(cells_mutex_);
  if (!local_key_id_) {
    local_key_id_ = std::move(key_id);
    return;
  }
  if (*local_key_id_ == key_id) return;
  // Copied while the lock is held, so that the log call can run after the unlock without touching
  // the shared member.
  const std::string held = *local_key_id_;
  lock.unlock();
  log::warn(kRegistryTarget,
            "ReplicationRegistry::set_local_key_id called twice with different ids; keeping the "
            "first (FenraEdge#621)",
            {{"held", held}, {"offered", key_id}});
}

std::optional<std::string> FrameRoutes::local_key_id() const {
  std::lock_guard lock(cells_mutex_);
  return local_key_id_;
}

void FrameRoutes::set_responder_factory(ResponderFactory factory) {
  std::lock_guard lock(cells_mutex_);
  // The first factory wins without a log line. An empty one does not fill the slot, so a later
  // call can still set it.
  if (!factory_) factory_ = std::move(factory);
}

bool FrameRoutes::has_responder_factory() const {
  std::lock_guard lock(cells_mutex_);
  return static_cast<bool>(factory_);
}

void FrameRoutes::install_owner_binding_carve_out(std::shared_ptr<OwnerBindingRung> rung) {
  {
    // The inner block ends the lock before the warning is logged.
    std::lock_guard lock(cells_mutex_);
    if (!carve_out_) {
      carve_out_ = std::move(rung);
      return;
    }
  }
  log::warn(kRegistryTarget,
            "ReplicationRegistry::install_owner_binding_carve_out called twice; keeping the first "
            "(FenraEdge#727)");
}

std::shared_ptr<OwnerBindingRung> FrameRoutes::owner_binding_carve_out() const {
  std::lock_guard lock(cells_mutex_);
  return carve_out_;
}

void FrameRoutes::install_no_route_backoff(std::shared_ptr<NoRouteBackoff> backoff) {
  std::lock_guard lock(cells_mutex_);
  // As with the factory, the first backoff is kept and later ones are ignored.
  if (!backoff_) backoff_ = std::move(backoff);
}

void FrameRoutes::register_initiator(std::string peer, EnvelopeKind kind,
                                     std::shared_ptr<InitiatorHandler> initiator) {
  std::unique_lock lock(initiators_mutex_);
  // Replaces an earlier handler for the same peer and kind, in contrast to the install-once
  // setters. Code that already holds the old handler keeps it alive through its own shared_ptr.
  initiators_[{std::move(peer), kind}] = std::move(initiator);
}

void FrameRoutes::register_responder(std::string peer, EnvelopeKind kind,
                                     std::shared_ptr<ResponderHandler> responder) {
  std::unique_lock lock(responders_mutex_);
  // This also replaces a responder that route_inbound_bytes built through the factory for the same
  // key.
  responders_[{std::move(peer), kind}] = std::move(responder);
}

std::shared_ptr<InitiatorHandler> FrameRoutes::initiator(std::string_view peer,
                                                         EnvelopeKind kind) const {
  std::shared_lock lock(initiators_mutex_);
  const auto found = initiators_.find(Key{std::string(peer), kind});
  // The returned shared_ptr stays valid after the lock is gone, even if the entry is replaced
  // meanwhile. Null means that no handler is held for the key.
  return found == initiators_.end() ? nullptr : found->second;
}

std::shared_ptr<ResponderHandler> FrameRoutes::responder(std::string_view peer,
                                                         EnvelopeKind kind) const {
  std::shared_lock lock(responders_mutex_);
  const auto found = responders_.find(Key{std::string(peer), kind});
  return found == responders_.end() ? nullptr : found->second;
}

void FrameRoutes::set_registry_route(RegistryRoute route) {
  std::lock_guard lock(cells_mutex_);
  // Once set, this route receives each frame that ingest_replication_frame has matched to a peer,
  // ahead of the routing in this class.
  if (!registry_route_) registry_route_ = std::move(route);
}

FrameRoutes::RegistryRoute FrameRoutes::registry_route() const {
  std::lock_guard lock(cells_mutex_);
  // Returns a copy, so the caller can run the route without holding cells_mutex_.
  return registry_route_;
}

// Decodes a frame and delivers it, reporting bad frames through the outcome instead of throwing
// FrameError. The steps run in a fixed order: decode, refuse our own key, note the peer as heard
// from, then deliver by direction.
RouteOutcome FrameRoutes::route_inbound_bytes(std::string_view peer,
                                              std::span<const std::uint8_t> bytes) {
  RouteOutcome outcome;
  std::optional<DecodedFrame> frame;
  try {
    frame = decode_frame(bytes);
  } catch (const FrameError& e) {
    outcome.kind = RouteOutcome::Kind::DecodeFailed;
    outcome.error = e.what();
    return outcome;
  }
  if (!frame) return outcome;  // NotReplication

  std::shared_ptr<NoRouteBackoff> backoff;
  ResponderFactory factory;
  {
    // One lock covers the identity check and both copies; the backoff and the factory are then
    // used with cells_mutex_ free.
    std::lock_guard lock(cells_mutex_);
    if (local_key_id_ && *local_key_id_ == peer) {
      outcome.kind = RouteOutcome::Kind::RefusedSelf;
    }
    backoff = backoff_;
    factory = factory_;
  }
  // Has to come before the responder lookup, since that could build a responder for this node's
  // own key.
  if (outcome.kind == RouteOutcome::Kind::RefusedSelf) {
    log::warn(kRegistryTarget,
              "FRPL frame REFUSED — attributed to THIS node's own key; no responder is built for "
              "ourselves (FenraEdge#621 / FenraServer#607)",
              {{"peer", peer}});
    return outcome;
  }
  // A frame from a peer proves a route to it.
  if (backoff && backoff->backed_off_count() > 0) backoff->note_heard_from(peer, "inbound_frame");

  const EnvelopeKind kind = frame->message.kind;
  // Kind and round are filled in only from here on; the earlier returns leave kind_of_frame empty,
  // and ingest_replication_frame has to allow for that.
  outcome.kind_of_frame = kind;
  outcome.round = frame->round;
  if (frame->is_reply()) {
    const std::shared_ptr<InitiatorHandler> initiator = this->initiator(peer, kind);
    if (!initiator) {
      outcome.kind = RouteOutcome::Kind::NoInitiator;
      return outcome;
    }
    ReplyDelivery delivery = deliver_reply(*initiator, std::move(frame->message), frame->round);
    switch (delivery.kind) {
      case ReplyDelivery::Kind::Delivered:
        outcome.kind = RouteOutcome::Kind::RoutedToInitiator;
        break;
      // A handler without a standing inbox and one without a round come to the same thing for the
      // reply: nobody is waiting for it.
      case ReplyDelivery::Kind::NoInbox:
      case ReplyDelivery::Kind::NoRoundInFlight:
        outcome.kind = RouteOutcome::Kind::NoRoundInFlight;
        break;
      case ReplyDelivery::Kind::RoundMismatch:
        outcome.kind = RouteOutcome::Kind::RoundMismatch;
        outcome.expected = delivery.expected;
        break;
      case ReplyDelivery::Kind::Full:
        outcome.kind = RouteOutcome::Kind::InboxFull;
        outcome.role = ReplicationRole::Initiator;
        outcome.error = std::move(delivery.error);
        break;
    }
    return outcome;
  }

  // The first lookup takes only a shared lock, so frames for known responders do not hold each
  // other up.
  std::shared_ptr<ResponderHandler> responder = this->responder(peer, kind);
  if (!responder) {
    if (!factory) {
      outcome.kind = RouteOutcome::Kind::NotWired;
      return outcome;
    }
    std::unique_lock lock(responders_mutex_);
    Key key{std::string(peer), kind};
    // Looks again under the exclusive lock, because another thread may have added the responder
    // since the first lookup. Without this, two frames arriving together could each build one.
    const auto found = responders_.find(key);
    if (found != responders_.end()) {
      responder = found->second;
    } else {
      // The factory runs while responders_mutex_ is held exclusively, so it must not call
      // register_responder or responder on this object, which take the same mutex.
      responder = factory(key.first, kind);
      responders_.emplace(std::move(key), responder);
      outcome.built = true;
    }
  }
  std::string error;
  // The lock ended with the block above, so the delivery does not hold up other peers. A null
  // responder is also reported as InboxFull, with its own error text.
  if (responder &&
      deliver_request(*responder, std::move(frame->message), frame->round, frame->flags, &error)) {
    outcome.kind = RouteOutcome::Kind::RoutedToResponder;
  } else {
    outcome.kind = RouteOutcome::Kind::InboxFull;
    outcome.role = ReplicationRole::Responder;
    outcome.error = responder ? std::move(error) : "responder factory built no responder";
  }
  return outcome;
}

// Gives the peer for a frame without a source key: the identity of the link, and only for the
// three kinds listed below. A frame that does not decode yields no peer here, so it takes the
// unattributed path instead of being reported as DecodeFailed.
std::optional<std::string> bootstrap_carve_out_peer(const InboundFrame& frame) {
  if (!frame.transport_identity_key_id) return std::nullopt;
  std::optional<DecodedFrame> decoded;
  try {
    decoded = decode_frame(frame.envelope_bytes);
  } catch (const FrameError&) {
    return std::nullopt;
  }
  if (!decoded) return std::nullopt;
  switch (decoded->message.kind) {
    case EnvelopeKind::key:
    case EnvelopeKind::identity_occurrence:
    case EnvelopeKind::transport_destination:
      return frame.transport_identity_key_id;
    default:
      return std::nullopt;
  }
}

void count_dropped_frpl_reply(std::string_view peer, EnvelopeKind kind, std::uint64_t round,
                              const RouteOutcome& outcome, EdgeMetrics* metrics) {
  // Counted ahead of the throttle, so the metric includes drops whose log line is suppressed.
  if (metrics) metrics->replication_reply_dropped_total.fetch_add(1, std::memory_order_relaxed);
  const LogThrottle::Answer answer = throttles().reply_dropped.allow(peer);
  if (answer.suppress) return;
  log::warn(kTarget,
            "FRPL reply DROPPED — answers no round this node is driving; counted in "
            "EdgeMetrics.replication_reply_dropped_total (FenraEdge#634)",
            {{"peer", peer},
             {"kind", kind_token(kind)},
             {"round", round},
             {"reason", reason_of(outcome)},
             {"detail", detail_of(outcome)},
             {"suppressed_prev", answer.suppressed_prev}});
}

// True means the frame was dealt with here, which includes being dropped; false leaves it to the
// caller as not being replication. The registry route, where set, decides the answer itself.
bool ingest_replication_frame(const InboundFrame& frame, FrameRoutes* routes,
                              EdgeMetrics* metrics) {
  const std::span<const std::uint8_t> bytes(frame.envelope_bytes);
  // The level is tested first, so that nothing is taken from the throttle's allowance while debug
  // logging is off.
  if (log::enabled(log::Level::kDebug, kTarget)) {
    const LogThrottle::Answer answer = throttles().ingest.allow(frame.transport_id);
    if (!answer.suppress) {
      log::debug(kTarget, "inbound frame reached replication ingest (FenraEdge#348)",
                 {{"transport_id", frame.transport_id},
                  {"bytes", bytes.size()},
                  frame.source_key_id ? log::Field("source_key_id", *frame.source_key_id)
                                      : log::Field("source_key_id"),
                  {"suppressed_prev", answer.suppressed_prev}});
    }
  }
  if (!routes) return false;

  std::string peer;
  if (!frame.source_key_id) {
    // Without a source key, only the magic shows that this is a replication frame; anything else
    // goes back to the caller untouched.
    if (!has_frame_magic(bytes)) return false;
    if (std::optional<std::string> bootstrap = bootstrap_carve_out_peer(frame)) {
      const LogThrottle::Answer answer = throttles().bootstrap.allow(frame.transport_id);
      if (!answer.suppress) {
        log::debug(kTarget,
                   "un-attributed FRPL frame ADMITTED via the bootstrap carve-out — a "
                   "self-authenticating Key/IdentityOccurrence on the link's transport identity, "
                   "verified at persist admission (FenraEdge#402)",
                   {{"transport_id", frame.transport_id},
                    {"peer", *bootstrap},
                    {"suppressed_prev", answer.suppressed_prev}});
      }
      peer = std::move(*bootstrap);
    } else {
      // Tried only after the bootstrap kinds have been ruled out. If the rung handles the frame,
      // routing ends here without the warning below.
      if (const std::shared_ptr<OwnerBindingRung> rung = routes->owner_binding_carve_out()) {
        if (rung->handle(frame)) return true;
      }
      const LogThrottle::Answer answer = throttles().unattributed.allow(frame.transport_id);
      if (!answer.suppress) {
        // The hex field shows at most eight leading bytes; the min is needed because span::first
        // must not ask for more than the span holds.
        log::warn(kTarget,
                  "inbound FRPL replication frame with source_key_id=None and not a "
                  "self-authenticating bootstrap kind — transport could not attribute the sending "
                  "link to a peer; dropping (FenraEdge#317/#402)",
                  {{"transport_id", frame.transport_id},
                   {"bytes", bytes.size()},
                   {"first_bytes_hex",
                    base::hex_encode(bytes.first(std::min<std::size_t>(8, bytes.size())))},
                   {"route", "SkippedNoSourceKeyId"},
                   {"suppressed_prev", answer.suppressed_prev}});
      }
      // Dropped but still reported as handled, since the magic marks the frame as replication.
      return true;
    }
  } else {
    peer = *frame.source_key_id;
  }
  // The route's answer is passed on as it is, and none of the outcome counters or log lines below
  // apply to it.
  if (const FrameRoutes::RegistryRoute route = routes->registry_route()) return route(bytes, peer);

  const RouteOutcome outcome = routes->route_inbound_bytes(peer, bytes);
  // The fallback is the zero value of the enum and only fills the variable: the outcomes that
  // carry no kind are those whose cases below do not use it.
  const auto kind = outcome.kind_of_frame.value_or(EnvelopeKind{});
  switch (outcome.kind) {
    case RouteOutcome::Kind::NotReplication:
      return false;
    case RouteOutcome::Kind::RoutedToInitiator: {
      if (metrics) {
        metrics->replication_routed_to_initiator_total.fetch_add(1, std::memory_order_relaxed);
      }
      // The counter above is raised even when debug logging is off or the line is throttled.
      if (!log::enabled(log::Level::kDebug, kTarget)) break;
      const LogThrottle::Answer answer = throttles().routed.allow(peer);
      if (answer.suppress) break;
      log::debug(kTarget, "FRPL reply ROUTED into our INITIATOR's round inbox (FenraEdge#634)",
                 {{"peer", peer},
                  {"kind", kind_token(kind)},
                  {"round", outcome.round},
                  {"suppressed_prev", answer.suppressed_prev}});
      break;
    }
    case RouteOutcome::Kind::RoutedToResponder: {
      if (metrics) {
        metrics->replication_routed_to_responder_total.fetch_add(1, std::memory_order_relaxed);
      }
      if (!log::enabled(log::Level::kDebug, kTarget)) break;
      const LogThrottle::Answer answer = throttles().routed.allow(peer);
      if (answer.suppress) break;
      log::debug(kTarget,
                 "FRPL frame ROUTED to the replication RESPONDER for (peer, kind) — the peer's "
                 "round (FenraEdge#348 / #634)",
                 {{"peer", peer},
                  {"kind", kind_token(kind)},
                  {"built", outcome.built},
                  {"suppressed_prev", answer.suppressed_prev}});
      break;
    }
    case RouteOutcome::Kind::NoInitiator:
    case RouteOutcome::Kind::NoRoundInFlight:
    case RouteOutcome::Kind::RoundMismatch:
      count_dropped_frpl_reply(peer, kind, outcome.round, outcome, metrics);
      break;
    case RouteOutcome::Kind::NotWired:
      log::warn(kTarget,
                "FRPL frame DROPPED — no coordinator and no responder factory for (peer, kind); "
                "the ReplicationRuntime is not wired (FenraEdge#348)",
                {{"peer", peer}, {"kind", kind_token(kind)}});
      break;
    case RouteOutcome::Kind::RefusedSelf:
      // Silent here because route_inbound_bytes has already logged the refusal.
      break;
    case RouteOutcome::Kind::InboxFull: {
      const std::string_view role = replication_role_label(outcome.role);
      // Both counters go up before the throttle is asked, so they also cover drops that are not
      // logged.
      if (metrics) {
        metrics->replication_inbound_backpressure_drops.fetch_add(1, std::memory_order_relaxed);
        metrics->replication_inbound_backpressure_drops_by_role.add(role);
      }
      const LogThrottle::Answer answer = throttles().inbox_full.allow(peer);
      if (answer.suppress) break;
      const DriverPhase* driver = nullptr;
      // driver points into a handler, so hold keeps that handler alive until the log line is
      // written. Moving the shared_ptr into it does not move the handler, so the pointer stays
      // valid.
      std::shared_ptr<void> hold;
      if (outcome.role == ReplicationRole::Initiator) {
        // Looked up afresh because the outcome carries no handler. If the entry was replaced in
        // between, the phase logged is that of the new handler.
        if (auto handler = routes->initiator(peer, kind)) {
          driver = &handler->driver;
          hold = std::move(handler);
        }
      } else if (auto handler = routes->responder(peer, kind)) {
        driver = &handler->driver;
        hold = std::move(handler);
      }
      // Remains in the log line if no handler is found for the key.
      std::string_view phase = "unregistered";
      std::int64_t for_ms = 0;
      if (driver) {
        phase = driver_phase_name(driver->phase.load(std::memory_order_acquire));
        // The clamp covers a clock that was set back: a phase begun at 5000 and read at 4800 gives
        // 0 and not -200.
        for_ms = std::max<std::int64_t>(
            0, now_unix_ms() - driver->since_unix_ms.load(std::memory_order_acquire));
      }
      const std::string role_title =
          outcome.role == ReplicationRole::Initiator ? "Initiator" : "Responder";
      log::warn(kTarget,
                "replication inbound frame DROPPED — " + role_title +
                    " inbox full while its "
                    "driver was `" +
                    std::string(phase) + "` for " + std::to_string(for_ms) +
                    " ms; counted in EdgeMetrics.replication_inbound_backpressure_drops[_by_role] "
                    "(FenraEdge#373 / #634 / #662)",
                {{"peer", peer},
                 {"role", role},
                 {"kind", kind_token(kind)},
                 {"driver_phase", phase},
                 {"driver_phase_for_ms", for_ms},
                 {"inbox_capacity", kInboxCapacity},
                 {"error", outcome.error},
                 {"suppressed_prev", answer.suppressed_prev}});
      break;
    }
    case RouteOutcome::Kind::DecodeFailed:
      log::warn(kTarget, "replication route_inbound_bytes failed; dropping frame (FenraEdge#348)",
                {{"peer", peer}, {"error", outcome.error}});
      break;
  }
  // Each case that breaks out of the switch has consumed the frame, whether it was delivered or
  // dropped.
  return true;
}

}  // namespace fenra::edge::frame_router
