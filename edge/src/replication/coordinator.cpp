/*
 * Runs replication rounds of one envelope kind with one peer, as initiator or responder. An
 * initiator opens a round under a random id, stamps its frames with it and accepts replies by
 * matching their id; a responder queues requests and binds itself to the round they name. Session
 * state is guarded by session_mutex_, while the ids are atomics and the inbox pointer has its own
 * mutex, so deliveries need not wait for a running session step. An id of 0 stands for no round
 * throughout.
 */
#include "fenra/edge/replication/coordinator.hpp"

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/edge/replication/holdings.hpp"
#include "fenra/edge/transport.hpp"

namespace fenra::edge::replication {

namespace {
constexpr std::string_view kTarget = "fenra_edge::replication::coordinator";
}

// Folds eight random bytes, first byte highest: 0,0,0,0,0,0,1,2 give 258. A zero is drawn again
// because it could not be told from an unset id.
std::uint64_t random_round_id() {
  for (;;) {
    std::array<std::uint8_t, 8> raw{};
    crypto::fill_random(raw);
    std::uint64_t id = 0;
    for (std::uint8_t b : raw) id = (id << 8) | b;
    if (id != 0) return id;
  }
}

// session_ is given peer_ because the peer parameter has been moved from, so peer_ has to be
// declared ahead of session_ in the class. bridge is copied, not moved, as session_ needs it too.
RoundCoordinator::RoundCoordinator(std::string peer, EnvelopeKind kind, SessionRole role,
                                   std::shared_ptr<EdgeTransport> transport,
                                   std::shared_ptr<ReplicationBridge> bridge, bool proactive_push)
    : peer_(std::move(peer)),
      kind_(kind),
      role_(role),
      transport_(std::move(transport)),
      bridge_(bridge),
      session_(role, kind, bridge, peer_, proactive_push) {}

RoundCoordinator::~RoundCoordinator() { requests_.close(); }

std::uint64_t RoundCoordinator::begin_round() {
  if (role_ == SessionRole::Responder) return 0;
  if (const std::uint64_t r = current_round_.load(); r != 0) return r;
  {
    std::lock_guard lock(round_inbox_mutex_);
    if (round_inbox_) round_inbox_->close();
    round_inbox_ = std::make_shared<Inbox<ReplicationMessage>>(kInboxCapacity);
  }
  // The new inbox is in place before the id is published; in the other order deliver_reply could
  // match the id and find no inbox for it.
  const std::uint64_t id = random_round_id();
  current_round_.store(id);
  return id;
}

// Clears the id first so that new replies stop matching, then detaches the inbox. A reply that
// read the old id just before meets a missing or closed inbox.
void RoundCoordinator::finish_round() {
  if (role_ == SessionRole::Responder) return;
  current_round_.store(0);
  std::shared_ptr<Inbox<ReplicationMessage>> inbox;
  {
    std::lock_guard lock(round_inbox_mutex_);
    inbox = std::move(round_inbox_);
  }
  if (inbox) inbox->close();
}

void RoundCoordinator::abandon_round() {
  finish_round();
  std::lock_guard lock(session_mutex_);
  session_.reset_round();
}

std::shared_ptr<Inbox<ReplicationMessage>> RoundCoordinator::round_inbox() const {
  std::lock_guard lock(round_inbox_mutex_);
  return round_inbox_;
}

SessionOutcome RoundCoordinator::drive_round_step(const std::optional<InboundRequest>& inbound) {
  std::unique_lock lock(session_mutex_);
  if (inbound && role_ == SessionRole::Responder) {
    const std::uint64_t r = inbound->round;
    const std::uint64_t bound = bound_round_.load();
    const bool is_summary = std::holds_alternative<SummaryMessage>(inbound->message);
    // A tagged request rebinds when its id differs from the bound one: bound 7 and request 9 reset
    // the session and bind 9. An untagged request (round 0) rebinds only if it is a summary; any
    // other untagged message continues the bound round.
    if ((r == 0 && is_summary) || (r != 0 && r != bound)) {
      if (bound != 0 || session_.holds_round_state()) {
        base::log::debug(kTarget,
                         "responder rebinding to a new round — prior round state dropped, not "
                         "inherited (FenraEdge#634)",
                         {{"peer", peer_},
                          {"kind", envelope_kind_name(kind_)},
                          {"prior_round", bound},
                          {"round", r}});
      }
      session_.reset_round();
      bound_round_.store(r);
    }
  }
  if (inbound) mark_removals_held(inbound->message);
  SessionOutcome outcome;
  if (inbound) {
    outcome = session_.handle(inbound->message, peer_);
  } else {
    // A round still current is closed first; otherwise begin_round would return its id and the
    // fresh start would reuse the old inbox.
    if (role_ == SessionRole::Initiator && current_round_.load() != 0) finish_round();
    begin_round();
    outcome = session_.start_round();
  }
  switch (outcome.kind) {
    case SessionOutcome::Kind::Tally:
      session_.reset_round();
      lock.unlock();
      finish_round();
      break;
    case SessionOutcome::Kind::TallyAndReply:
      // The round id stays current so late replies of this round are still accepted.
      session_.reset_round();
      break;
    default:
      break;
  }
  return outcome;
}

void RoundCoordinator::mark_removals_held(const ReplicationMessage& message) const {
  const auto* summary = std::get_if<SummaryMessage>(&message);
  if (summary == nullptr || !removal_kind(summary->kind)) return;
  EdgeMetrics* metrics = bridge_->edge_metrics().get();
  if (metrics == nullptr || summary->refs.empty()) return;
  std::vector<EnvelopeHash> hashes;
  hashes.reserve(summary->refs.size());
  for (const EnvelopeRef& ref : summary->refs) hashes.push_back(ref.envelope_hash);
  metrics->removal_delivery.mark_held(envelope_kind_token(summary->kind), hashes, peer_,
                                      unix_millis(base::Instant::now()));
}

void RoundCoordinator::send(const ReplicationMessage& message) {
  std::vector<std::uint8_t> frame;
  if (role_ == SessionRole::Initiator) {
    std::uint64_t round = current_round_.load();
    if (round == 0) {
      round = standing_id_.load();
      if (round == 0) {
        std::uint64_t expected = 0;
        const std::uint64_t drawn = random_round_id();
        // Two threads may both see no standing id and draw one. The exchange lets one value in;
        // the loser finds the winner's id in expected and uses it, so both frames carry the same
        // id.
        round = standing_id_.compare_exchange_strong(expected, drawn) ? drawn : expected;
      }
    }
    frame = encode_frame_v3(message, 0, round);
  } else if (const std::uint64_t bound = bound_round_.load(); bound != 0) {
    frame = encode_frame_v3(message, kFlagReply, bound);
  } else {
    frame = encode_frame(message, legacy_version_for(message_kind(message)));
  }
  try {
    const SendOutcome sent = transport_->send(peer_, frame);
    if (sent.kind == SendOutcome::Kind::Refused)
      throw RoundError::refused_send(sent.reason, sent.detail);
  } catch (const TransportError& e) {
    throw RoundError::transport(e);
  }
}

void RoundCoordinator::pull_subject(const std::string& subject_key_id) {
  {
    std::lock_guard lock(session_mutex_);
    // Registered before sending, so a fast reply already finds the pull under way. The lock is
    // released during the send, and a failed send takes the registration back.
    session_.begin_subject_pull();
  }
  try {
    send(PullMessage{kind_, subject_key_id});
  } catch (...) {
    std::lock_guard lock(session_mutex_);
    session_.cancel_subject_pull();
    throw;
  }
}

std::optional<InboundRequest> RoundCoordinator::next_request(
    std::chrono::steady_clock::time_point deadline) {
  if (role_ != SessionRole::Responder) return std::nullopt;
  return requests_.pop_until(deadline, nullptr);
}

bool RoundCoordinator::deliver_request(ReplicationMessage message, std::uint64_t round,
                                       std::optional<bool> reply) {
  if (role_ != SessionRole::Responder) return false;
  return requests_.try_push(InboundRequest{std::move(message), round, reply});
}

void RoundCoordinator::close_requests() { requests_.close(); }

// Tries the open round first, then the standing id. With current 5 and standing 9, id 5 goes to
// the round inbox, 9 to standing_, and 7 is a mismatch with expected set to 5; with no round open,
// expected would be 9. The expected pointer may be null.
ReplyDelivery RoundCoordinator::deliver_reply(ReplicationMessage message, std::uint64_t round,
                                              std::uint64_t* expected) {
  if (role_ == SessionRole::Responder) return ReplyDelivery::NotInitiator;
  const std::uint64_t current = current_round_.load(std::memory_order_acquire);
  if (current != 0 && round == current) {
    const auto inbox = round_inbox();
    if (!inbox) return ReplyDelivery::NoRoundInFlight;
    return inbox->try_push(std::move(message)) ? ReplyDelivery::Delivered : ReplyDelivery::Refused;
  }
  const std::uint64_t standing = standing_id_.load(std::memory_order_acquire);
  if (standing != 0 && round == standing)
    return standing_.try_push(std::move(message)) ? ReplyDelivery::Delivered
                                                  : ReplyDelivery::Refused;
  if (current != 0) {
    if (expected) *expected = current;
    return ReplyDelivery::RoundMismatch;
  }
  if (standing == 0) return ReplyDelivery::NoRoundInFlight;
  if (expected) *expected = standing;
  return ReplyDelivery::RoundMismatch;
}

}  // namespace fenra::edge::replication
