#include "fenra/edge/replication/session.hpp"

#include <algorithm>
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/edge/replication/row_readers.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::session";

std::string peer_text(const std::optional<std::string>& peer) {
  return peer ? *peer : std::string("<unattributed>");
}

bool hash_first_plane(EnvelopeKind kind) {
  return kind == EnvelopeKind::key || kind == EnvelopeKind::identity_occurrence ||
         kind == EnvelopeKind::transport_destination;
}

SessionOutcome reply(std::vector<ReplicationMessage> messages) {
  return {SessionOutcome::Kind::Reply, std::move(messages), std::nullopt};
}
SessionOutcome rejected() { return {SessionOutcome::Kind::Rejected, {}, std::nullopt}; }

}  // namespace

std::string_view session_role_name(SessionRole role) noexcept {
  return role == SessionRole::Initiator ? "Initiator" : "Responder";
}

ReplicationSession::ReplicationSession(SessionRole role, EnvelopeKind kind,
                                       std::shared_ptr<ReplicationBridge> bridge, std::string peer,
                                       bool proactive_push)
    : role_(role),
      kind_(kind),
      bridge_(std::move(bridge)),
      peer_(std::move(peer)),
      proactive_push_(proactive_push) {}

bool ReplicationSession::hash_first() const {
  return hash_first_plane(kind_) && !bridge_->bodies_pulled(kind_);
}

bool ReplicationSession::holds_round_state() const {
  return advertised_ || expected_deliveries_ || held_tally_ || deliver_settled_ ||
         cursor_pull_outstanding_ || awaiting_diff_;
}

std::vector<EnvelopeHash> ReplicationSession::wants_of(const std::vector<EnvelopeRef>& refs) {
  const std::vector<EnvelopeRef> local_refs = bridge_->wire_hash_holdings(kind_);
  std::set<EnvelopeHash> local;
  for (const auto& r : local_refs) local.insert(r.envelope_hash);
  std::vector<EnvelopeHash> wants;
  for (const auto& r : refs)
    if (!local.contains(r.envelope_hash)) wants.push_back(r.envelope_hash);
  return wants;
}

SessionOutcome ReplicationSession::start_round() {
  if (role_ == SessionRole::Responder) {
    base::log::error(kTarget,
                     "start_round() called on a Responder session — refused (initiator-only)",
                     {{"kind", envelope_kind_name(kind_)}});
    return rejected();
  }
  if (kind_ == EnvelopeKind::accord_quorum_evidence) {
    cursor_pull_outstanding_ = true;
    return reply({CursorPullMessage{kind_, std::nullopt}});
  }
  std::vector<EnvelopeRef> refs = bridge_->advertise(kind_, peer_, round_gates_);
  advertised_ = refs;
  awaiting_diff_ = true;
  held_tally_.reset();
  std::vector<ReplicationMessage> replies{SummaryMessage{kind_, refs}};
  if (!proactive_push_) return reply(std::move(replies));

  ++round_number_;
  std::set<EnvelopeHash> peer_has;
  if (peer_summary_)
    for (const auto& r : *peer_summary_) peer_has.insert(r.envelope_hash);
  std::vector<EnvelopeRef> candidates;
  for (const auto& r : refs) {
    if (peer_summary_ && peer_has.contains(r.envelope_hash)) continue;
    const auto shipped = shipped_.find(r.envelope_hash);
    if (shipped != shipped_.end() &&
        (round_number_ > shipped->second ? round_number_ - shipped->second : 0) <= 19)
      continue;
    candidates.push_back(r);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const EnvelopeRef& a, const EnvelopeRef& b) { return a.seq < b.seq; });
  std::vector<std::vector<std::uint8_t>> bodies;
  std::size_t total = 0;
  std::vector<EnvelopeHash> candidate_hashes;
  candidate_hashes.reserve(candidates.size());
  for (const auto& c : candidates) candidate_hashes.push_back(c.envelope_hash);
  bridge_->fetch_each(kind_, candidate_hashes, peer_,
                      [&](const EnvelopeHash& h, std::optional<std::vector<std::uint8_t>> body) {
                        if (!body) return true;
                        if (!bodies.empty() && total + body->size() > kPushBudget) return true;
                        total += body->size();
                        bodies.push_back(std::move(*body));
                        shipped_[h] = round_number_;
                        return true;
                      },
                      round_gates_);
  if (!bodies.empty()) {
    replies.push_back(DeliverMessage{kind_, std::move(bodies)});
    return reply(std::move(replies));
  }
  if (peer_summary_) {
    bool in_sync = true;
    for (const auto& r : refs) in_sync = in_sync && peer_has.contains(r.envelope_hash);
    if (in_sync) {
      std::set<EnvelopeHash> mine;
      for (const auto& r : refs) mine.insert(r.envelope_hash);
      for (const auto& r : *peer_summary_) in_sync = in_sync && mine.contains(r.envelope_hash);
    }
    if (in_sync) {
      deliver_settled_ = true;
      return {SessionOutcome::Kind::TallyAndReply, std::move(replies),
              RoundReport{kind_, 0, 0, {SyncStaleness::Kind::InSync, 0}}};
    }
  }
  return reply(std::move(replies));
}

SessionOutcome ReplicationSession::on_summary(const SummaryMessage& m) {
  peer_summary_ = m.refs;
  std::vector<EnvelopeHash> wants = wants_of(m.refs);
  const std::size_t before = wants.size();
  std::erase_if(wants, [&](const EnvelopeHash& h) { return bridge_->is_refused(kind_, h); });
  if (wants.size() != before) {
    base::log::debug(kTarget,
                     "want: dropped hashes this node already refused — backing off instead of "
                     "re-asking every round (FenraEdge#544)",
                     {{"kind", envelope_kind_name(kind_)},
                      {"suppressed", before - wants.size()},
                      {"still_wanted", wants.size()}});
  }
  if (forced_body_rounds_ == 0 && hash_first() && !wants.empty()) {
    base::log::debug(
        kTarget, "hash-first: learned the peer's hashes without pulling bodies (FenraEdge#552)",
        {{"kind", envelope_kind_name(kind_)}, {"learned", wants.size()}, {"peer", peer_}});
    wants.clear();
  }
  std::vector<ReplicationMessage> replies;
  if (role_ == SessionRole::Responder && !advertised_) {
    std::vector<EnvelopeRef> mine = bridge_->advertise(kind_, peer_, round_gates_);
    advertised_ = mine;
    replies.push_back(SummaryMessage{kind_, std::move(mine)});
  }
  for (const auto& h : wants) {
    auto& ttl = wanted_hashes_[h];
    ttl = std::max<std::uint8_t>(ttl, 3);
  }
  expected_deliveries_ = wants.size();
  replies.push_back(DiffMessage{kind_, std::move(wants)});
  return reply(std::move(replies));
}

SessionOutcome ReplicationSession::on_want(const std::vector<EnvelopeHash>& want,
                                           const std::optional<std::string>& source_peer) {
  std::vector<std::vector<std::uint8_t>> packed;
  std::size_t total = 0;
  std::vector<EnvelopeHash> unfetchable;
  bridge_->fetch_each(kind_, want, source_peer,
                      [&](const EnvelopeHash& h, std::optional<std::vector<std::uint8_t>> body) {
                        if (!body) {
                          unfetchable.push_back(h);
                          return true;
                        }
                        if (!packed.empty() && total + body->size() > kDeliverBudget) return false;
                        total += body->size();
                        packed.push_back(std::move(*body));
                        return true;
                      },
                      round_gates_);
  for (const auto& h : unfetchable) {
    base::log::warn(kTarget,
                    "Deliver packing: advertised want is unfetchable — skipped (#429 "
                    "advertised-then-unfetchable: stale wire-index / pruned row / hash skew)",
                    {{"kind", envelope_kind_name(kind_)},
                     {"envelope_hash", hash_hex(h)},
                     {"peer", peer_text(source_peer)}});
  }
  if (!unfetchable.empty()) {
    base::log::warn(kTarget,
                    "Deliver ships short — the requester's want was only partially served (#429)",
                    {{"kind", envelope_kind_name(kind_)},
                     {"wanted", want.size()},
                     {"packed", packed.size()},
                     {"dropped", unfetchable.size()},
                     {"peer", peer_text(source_peer)}});
  }
  ReplicationMessage deliver = DeliverMessage{kind_, std::move(packed)};
  if (role_ == SessionRole::Initiator && awaiting_diff_) {
    awaiting_diff_ = false;
    if (held_tally_) {
      RoundReport tally = *held_tally_;
      held_tally_.reset();
      deliver_settled_ = true;
      return {SessionOutcome::Kind::TallyAndReply, {std::move(deliver)}, tally};
    }
  }
  return reply({std::move(deliver)});
}

SessionOutcome ReplicationSession::on_deliver(const DeliverMessage& m,
                                              const std::optional<std::string>& source_peer) {
  const bool first = hash_first();
  if (!expected_deliveries_ && !cursor_pull_outstanding_ && !m.envelopes.empty()) {
    const base::log::Field fields[] = {{"kind", envelope_kind_name(kind_)},
                                       {"source_peer", peer_text(source_peer)},
                                       {"envelopes", m.envelopes.size()}};
    if (hash_first_plane(kind_)) {
      base::log::emit(base::log::Level::kDebug, kTarget,
                      "unsolicited Deliver on a BOOTSTRAP plane — admitted (peer/canonical "
                      "seeding; #927 proactive push) (FenraEdge#426)",
                      fields);
    } else {
      base::log::emit(
          base::log::Level::kWarn, kTarget,
          "UNSOLICITED Deliver on a non-bootstrap plane (no in-flight round) — "
          "admitted subject to persist v22 put-gates + AV-76 per-peer quota; the "
          "per-peer receive decision is now expressible via source_peer (FenraEdge#426)",
          fields);
    }
  }
  std::uint64_t admitted = 0;
  std::uint64_t refused_count = 0;
  for (const auto& body : m.envelopes) {
    bool was_wanted = false;
    const EnvelopeHash h = crypto::sha256(body);
    if (first) {
      const auto it = wanted_hashes_.find(h);
      if (it == wanted_hashes_.end()) {
        base::log::debug(kTarget,
                         "hash-first: a body this node did not ask for was LEARNED, not applied "
                         "(FenraEdge#552)",
                         {{"kind", envelope_kind_name(kind_)}, {"peer", peer_}});
        continue;
      }
      wanted_hashes_.erase(it);
      was_wanted = true;
    } else {
      was_wanted = wanted_hashes_.erase(h) > 0;
    }
    const ApplyOutcome outcome = bridge_->apply_envelope_bytes(kind_, body, source_peer);
    if (std::holds_alternative<Applied>(outcome)) {
      ++admitted;
    } else if (std::holds_alternative<Duplicate>(outcome)) {
      ++refused_count;
      base::log::debug(kTarget,
                       "delivered envelope was a duplicate the node already held (FenraEdge#425)",
                       {{"kind", envelope_kind_name(kind_)}});
    } else if (const auto* r = std::get_if<Refused>(&outcome)) {
      ++refused_count;
      if (!r->terminal) {
        if (was_wanted) {
          auto& ttl = wanted_hashes_[h];
          ttl = std::max<std::uint8_t>(ttl, 3);
        }
        if (auto signer = envelope_signer_key_id(body))
          bridge_->note_missing_signer(kind_, *signer, source_peer);
      }
      base::log::warn(kTarget,
                      "delivered envelope REFUSED — not applied (FenraEdge#425 apply choke point)",
                      {{"kind", envelope_kind_name(kind_)},
                       {"reason", r->reason},
                       {"retry", r->terminal ? "terminal" : "transient"}});
    } else {
      ++refused_count;
      base::log::warn(kTarget,
                      "delivered envelope failed to DESERIALIZE — dropped, not applied "
                      "(FenraEdge#425 apply choke point)",
                      {{"kind", envelope_kind_name(kind_)},
                       {"error", std::get<Undecodable>(outcome).message},
                       {"retry", "terminal"}});
    }
  }
  RoundReport tally{kind_, admitted, refused_count, {}};
  if (expected_deliveries_) {
    if (admitted < *expected_deliveries_)
      tally.staleness = {SyncStaleness::Kind::BoundedBy, *expected_deliveries_ - admitted};
    else
      tally.staleness = {SyncStaleness::Kind::InSync, 0};
  } else {
    tally.staleness = {SyncStaleness::Kind::Unknown, 0};
  }
  if (role_ == SessionRole::Initiator && awaiting_diff_) {
    held_tally_ = tally;
    base::log::debug(
        kTarget,
        "Deliver applied before the peer's Diff — holding the round open for it "
        "(FenraEdge#634)",
        {{"kind", envelope_kind_name(kind_)}, {"admitted", admitted}, {"refused", refused_count}});
    return reply({});
  }
  deliver_settled_ = true;
  return {SessionOutcome::Kind::Tally, {}, tally};
}

SessionOutcome ReplicationSession::handle(const ReplicationMessage& message,
                                          const std::optional<std::string>& source_peer) {
  if (message_kind(message) != kind_) return rejected();
  return std::visit(
      [&](const auto& m) -> SessionOutcome {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SummaryMessage>) {
          return on_summary(m);
        } else if constexpr (std::is_same_v<M, DiffMessage> || std::is_same_v<M, FetchMessage>) {
          return on_want(m.want, source_peer);
        } else if constexpr (std::is_same_v<M, DeliverMessage>) {
          return on_deliver(m, source_peer);
        } else if constexpr (std::is_same_v<M, PullMessage>) {
          std::vector<EnvelopeRef> refs =
              bridge_->subject_holdings(kind_, m.subject_key_id, source_peer);
          advertised_ = refs;
          return reply({SummaryMessage{kind_, std::move(refs)}});
        } else {
          return reply({DeliverMessage{kind_, bridge_->cursor_read(kind_, source_peer, m.since)}});
        }
      },
      message);
}

void ReplicationSession::reset_round() {
  round_gates_.reset();
  advertised_.reset();
  held_tally_.reset();
  expected_deliveries_.reset();
  deliver_settled_ = false;
  cursor_pull_outstanding_ = false;
  awaiting_diff_ = false;
  if (forced_body_rounds_ > 0) --forced_body_rounds_;
  for (auto it = wanted_hashes_.begin(); it != wanted_hashes_.end();) {
    if (it->second <= 1) {
      it = wanted_hashes_.erase(it);
    } else {
      --it->second;
      ++it;
    }
  }
}

}  // namespace fenra::edge::replication
