/*
 * Keeps a node's replication coordinators in two maps keyed by peer and envelope kind, one for
 * rounds this node starts and one for rounds it answers, and routes inbound bytes to them.
 * route_frame is the outer entry: it handles frames without a peer itself and hands the rest to
 * route_inbound_bytes, whose outcome it turns into counters, logs and a boolean. A reply needs an
 * existing initiator, while a request may build its responder through the installed factory.
 * run_responder_driver then drains one responder until its queue closes. Each map has its own
 * mutex, and a third guards the values that are set once.
 */
#include "fenra/edge/replication/registry.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"

namespace fenra::edge::replication {

namespace {
constexpr std::string_view kTarget = "fenra_edge::replication::registry";
}

ReplicationRegistry::ReplicationRegistry(std::optional<std::string> local_key_id)
    : local_key_id_(std::move(local_key_id)) {}

// The first id wins, whether it came from the constructor or from an earlier call. Offering the
// same id again is silent, while a different one is logged and discarded, so the own-key test in
// route_inbound_bytes keeps one reference once it has it.
void ReplicationRegistry::set_local_key_id(const std::string& key_id) {
  std::lock_guard lock(set_once_mutex_);
  if (!local_key_id_) {
    local_key_id_ = key_id;
  } else if (*local_key_id_ != key_id) {
    base::log::warn(kTarget,
                    "ReplicationRegistry::set_local_key_id called twice with different ids; "
                    "keeping the first (FenraEdge#621)",
                    {{"held", *local_key_id_}, {"offered", key_id}});
  }
}

// Keeps the first factory and drops later ones without a log line. Until one is installed, a
// request for a pair with no responder ends as NoCoordinator.
void ReplicationRegistry::install_responder_factory(ResponderFactory factory) {
  std::lock_guard lock(set_once_mutex_);
  if (!factory_) factory_ = std::move(factory);
}

void ReplicationRegistry::install_no_route_backoff(std::shared_ptr<NoRouteBackoff> backoff) {
  std::lock_guard lock(set_once_mutex_);
  if (!no_route_) no_route_ = std::move(backoff);
}

// The coordinator's own role picks the map, so one peer and kind can have an initiator and a
// responder side by side. Registering the same role again replaces the held pointer. The key is
// built first because the pointer is moved into the map afterwards.
void ReplicationRegistry::register_coordinator(std::shared_ptr<RoundCoordinator> coordinator) {
  Key key{coordinator->peer(), coordinator->kind()};
  if (coordinator->responder()) {
    std::unique_lock lock(responders_mutex_);
    responders_[std::move(key)] = std::move(coordinator);
  } else {
    std::unique_lock lock(initiators_mutex_);
    initiators_[std::move(key)] = std::move(coordinator);
  }
}

// Hands out a shared pointer, so the coordinator stays usable by the caller even if remove erases
// it as soon as the lock is released. An unknown pair gives nullptr.
std::shared_ptr<RoundCoordinator> ReplicationRegistry::lookup(const std::string& peer,
                                                              EnvelopeKind kind,
                                                              SessionRole role) const {
  const Key key{peer, kind};
  if (role == SessionRole::Responder) {
    std::shared_lock lock(responders_mutex_);
    const auto it = responders_.find(key);
    return it == responders_.end() ? nullptr : it->second;
  }
  std::shared_lock lock(initiators_mutex_);
  const auto it = initiators_.find(key);
  return it == initiators_.end() ? nullptr : it->second;
}

void ReplicationRegistry::remove(const std::string& peer, EnvelopeKind kind) {
  const Key key{peer, kind};
  {
    std::unique_lock lock(initiators_mutex_);
    initiators_.erase(key);
  }
  std::shared_ptr<RoundCoordinator> responder;
  {
    std::unique_lock lock(responders_mutex_);
    if (const auto it = responders_.find(key); it != responders_.end()) {
      responder = std::move(it->second);
      responders_.erase(it);
    }
  }
  // Works on a pointer already taken out of the map, after the lock is released, so closing does
  // not hold up other routing. The closed queue is what lets run_responder_driver leave its loop;
  // an initiator has no such driver and is simply erased.
  if (responder) responder->close_requests();
}

std::size_t ReplicationRegistry::registered_count() const {
  // Both locks are held together so that the sum belongs to one moment. A pair with both roles
  // counts as two.
  std::shared_lock responders(responders_mutex_);
  std::shared_lock initiators(initiators_mutex_);
  return responders_.size() + initiators_.size();
}

// Closes the queues but leaves the entries in place, so lookup still finds a closed responder
// afterwards.
void ReplicationRegistry::close_all() {
  std::unique_lock lock(responders_mutex_);
  for (auto& [key, responder] : responders_) responder->close_requests();
}

RouteOutcome ReplicationRegistry::route_inbound_bytes(const std::string& peer,
                                                      std::span<const std::uint8_t> bytes) {
  RouteOutcome out;
  std::optional<DecodedFrame> frame;
  // Decoding separates three cases: a FrameError becomes a Protocol outcome, an empty optional
  // returns the outcome as it was constructed, and a decoded frame goes on to routing.
  try {
    frame = decode_frame(bytes);
  } catch (const FrameError& e) {
    out.kind = RouteOutcome::Kind::Protocol;
    out.error = std::string("replication protocol error: ") + e.what();
    return out;
  }
  if (!frame) return out;
  std::shared_ptr<NoRouteBackoff> no_route;
  ResponderFactory factory;
  {
    // The backoff and the factory are copied under the lock and used after it, so neither runs
    // while set_once_mutex_ is held. The own-key test comes before the backoff and both lookups,
    // so a refused frame changes nothing in them. With no local id set, the test is skipped.
    std::lock_guard lock(set_once_mutex_);
    if (local_key_id_ && *local_key_id_ == peer) {
      base::log::warn(kTarget,
                      "FRPL frame REFUSED — attributed to THIS node's own key; no responder is "
                      "built for ourselves (FenraEdge#621 / FenraServer#607)",
                      {{"peer", peer}});
      out.kind = RouteOutcome::Kind::RefusedOwnKey;
      return out;
    }
    no_route = no_route_;
    factory = factory_;
  }
  // A peer that reaches us has a route again on every plane.
  if (no_route && no_route->backed_off_count() != 0)
    no_route->clear_peer(peer, NoRouteExit::inbound_frame, kEveryKind);

  const EnvelopeKind kind = message_kind(frame->message);
  // An absent reply flag counts as a request. It is still passed to deliver_request as it came, so
  // the responder can tell absent from false.
  if (frame->reply.value_or(false)) {
    const auto initiator = lookup(peer, kind, SessionRole::Initiator);
    out.kind = RouteOutcome::Kind::ReplyDropped;
    if (!initiator) {
      out.reason = "no_initiator";
      return out;
    }
    std::uint64_t expected = 0;
    // If deliver_reply reports a mismatch and sets expected to 7 for a frame of round 6, the
    // outcome carries expected 7 and got 6, which route_frame logs. The message is moved into the
    // call, so it must not be read afterwards.
    switch (initiator->deliver_reply(std::move(frame->message), frame->round, &expected)) {
      case ReplyDelivery::Delivered:
        out.kind = RouteOutcome::Kind::RoutedToInitiator;
        return out;
      case ReplyDelivery::RoundMismatch:
        out.reason = "round_mismatch";
        out.expected = expected;
        out.got = frame->round;
        return out;
      case ReplyDelivery::Refused:
        out.kind = RouteOutcome::Kind::InboxFull;
        out.error = "Initiator inbox full for peer=" + peer +
                    " kind=" + std::string(envelope_kind_name(kind));
        return out;
      default:
        out.reason = "no_round_in_flight";
        return out;
    }
  }
  std::shared_ptr<RoundCoordinator> responder = lookup(peer, kind, SessionRole::Responder);
  if (!responder) {
    if (!factory) {
      out.kind = RouteOutcome::Kind::NoCoordinator;
      return out;
    }
    std::unique_lock lock(responders_mutex_);
    // Looks again under the exclusive lock, since another thread may have filled the slot after
    // the lookup above; without this, two responders could be built for one pair. The factory runs
    // with the lock held, so it must not call back into the responder map. The runtime's factory
    // takes the runtime's mutex_ inside, which fixes the lock order: this one first, that one
    // second.
    auto& slot = responders_[{peer, kind}];
    if (!slot) {
      slot = factory(peer, kind);
      out.built = true;
    }
    responder = slot;
  }
  if (!responder->deliver_request(std::move(frame->message), frame->round, frame->reply)) {
    out.kind = RouteOutcome::Kind::InboxFull;
    out.error =
        "Responder inbox full for peer=" + peer + " kind=" + std::string(envelope_kind_name(kind));
    return out;
  }
  out.kind = RouteOutcome::Kind::RoutedToResponder;
  return out;
}

// True means the bytes were dealt with as replication traffic, dropped frames included. False
// means they are something else, which the caller may still handle.
bool ReplicationRegistry::route_frame(std::span<const std::uint8_t> bytes,
                                      const std::optional<std::string>& peer) {
  if (!peer) {
    // Without a peer only the magic is tested and nothing is decoded. The size test comes first,
    // so a shorter buffer is turned away before the comparison reads it.
    if (bytes.size() < 4 || !std::equal(kFrameMagic.begin(), kFrameMagic.end(), bytes.begin()))
      return false;
    const std::string first_hex =
        base::hex_encode(bytes.first(std::min<std::size_t>(8, bytes.size())));
    base::log::warn(kTarget,
                    "inbound FRPL replication frame with source_key_id=None and not a "
                    "self-authenticating bootstrap kind — transport could not attribute the "
                    "sending link to a peer; dropping (FenraEdge#317/#402)",
                    {{"bytes", bytes.size()},
                     {"first_bytes_hex", first_hex},
                     {"route", "SkippedNoSourceKeyId"}});
    return true;
  }
  const RouteOutcome out = route_inbound_bytes(*peer, bytes);
  switch (out.kind) {
    case RouteOutcome::Kind::NotReplication:
      return false;
    case RouteOutcome::Kind::RefusedOwnKey:
      // Adds no log or count here, because route_inbound_bytes has already warned about it.
      return true;
    case RouteOutcome::Kind::RoutedToResponder:
      counters_.routed_to_responder.fetch_add(1);
      return true;
    case RouteOutcome::Kind::RoutedToInitiator:
      counters_.routed_to_initiator.fetch_add(1);
      return true;
    case RouteOutcome::Kind::ReplyDropped:
      counters_.reply_dropped.fetch_add(1);
      base::log::debug(
          kTarget, "FRPL reply dropped — it answers no round this node drives",
          {{"peer", *peer}, {"reason", out.reason}, {"expected", out.expected}, {"got", out.got}});
      return true;
    case RouteOutcome::Kind::NoCoordinator:
      base::log::warn(kTarget,
                      "FRPL frame DROPPED — no coordinator and no responder factory for (peer, "
                      "kind); the ReplicationRuntime is not wired (FenraEdge#348)",
                      {{"peer", *peer}});
      return true;
    case RouteOutcome::Kind::InboxFull:
      counters_.backpressure_drops.fetch_add(1);
      base::log::warn(
          kTarget, "replication inbound frame DROPPED — inbox full (FenraEdge#373 / #634 / #662)",
          {{"peer", *peer}, {"inbox_capacity", kInboxCapacity}, {"error", out.error}});
      return true;
    case RouteOutcome::Kind::Protocol:
      counters_.protocol_errors.fetch_add(1);
      base::log::warn(kTarget,
                      "replication route_inbound_bytes failed; dropping frame (FenraEdge#348)",
                      {{"peer", *peer}, {"error", out.error}});
      return true;
  }
  return true;
}

// Serves one responder for as long as its request queue is open. The shared pointer keeps the
// responder alive after the registry has let go of it. A request that throws or is rejected costs
// only itself, and the loop takes the next one.
void run_responder_driver(std::shared_ptr<RoundCoordinator> responder) {
  const std::string peer = responder->peer();
  const std::string_view kind = envelope_kind_name(responder->kind());
  base::log::debug(kTarget, "responder driver started (FenraEdge#348)",
                   {{"peer", peer}, {"kind", kind}});
  for (;;) {
    // With the deadline at the largest time point the wait has no practical timeout, which is why
    // an empty result is read as a closed queue.
    auto request = responder->next_request(std::chrono::steady_clock::time_point::max());
    if (!request) {
      base::log::debug(kTarget, "responder driver ending (channel closed)",
                       {{"peer", peer}, {"kind", kind}});
      return;
    }
    SessionOutcome outcome;
    try {
      outcome = responder->drive_round_step(request);
    } catch (const std::exception& e) {
      base::log::warn(kTarget,
                      "responder drive_round_step failed; the frame is dropped and the driver "
                      "keeps draining (FenraEdge#348 / #662)",
                      {{"peer", peer}, {"kind", kind}, {"error", e.what()}});
      continue;
    }
    if (outcome.kind == SessionOutcome::Kind::Rejected) {
      base::log::warn(kTarget,
                      "responder REFUSED an inbound replication message (unexpected role/phase) "
                      "— dropped, NOT silently (FenraEdge#348)",
                      {{"peer", peer}, {"kind", kind}});
      continue;
    }
    for (const auto& message : outcome.messages) {
      try {
        responder->send(message);
      } catch (const std::exception& e) {
        base::log::warn(kTarget,
                        "responder reply send failed — round will not complete (FenraEdge#348)",
                        {{"peer", peer}, {"kind", kind}, {"error", e.what()}});
        // Leaves only the send loop: the later messages of this step are skipped, and the driver
        // goes on to the next request.
        break;
      }
    }
    if (outcome.report) {
      base::log::debug(kTarget,
                       "responder served an anti-entropy round to completion (FenraEdge#348)",
                       {{"peer", peer},
                        {"kind", kind},
                        {"admitted", outcome.report->admitted},
                        {"refused", outcome.report->refused}});
    }
  }
}

}  // namespace fenra::edge::replication
