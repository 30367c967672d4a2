// SqliteDirectory: the durable substrate of the accord's live quorum. A server issues a nonce,
// a proposal citing it is stored, the holders' signed participations arrive, and the server
// freezes a decision; a halt may be set for a family and later cleared by a resume. The store
// enforces what must hold whoever calls it: a proposal only against a nonce this node issued, a
// participation only for a stored proposal and only once it verifies against the standing
// roster, one vote per holder (by the seat's pinned key, never by the seat name it states), one
// decision per proposal, and arrival stamps that never go backwards. Counting votes is the
// caller's work.
//
// Each operation prepares its row (parsing, hashing, verification) before it takes a
// connection, and holds a connection only for its own statements. The nonce check, the arrival
// stamp and the proposal lookup run before the writer is taken, possibly on readers: sound,
// since nothing removes an issued nonce or a stored proposal.

#include "sql/accord_store.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/accord_decision.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/threshold_member.hpp"
#include "fenra/store/common/accord_rows.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;
using records::FederationError;

// ---- Connection steps ----

// ---- Row preparation ----

template <typename E>
std::string word_of(E value) {
  for (const auto& entry : codecs::enum_words<E>.words) {
    if (entry.value == value) return std::string(entry.word);
  }
  return {};
}

AccordProposalRow prepare_accord_proposal_row(const records::AccordProposal& proposal,
                                              const std::optional<json::Value>& authority_signature,
                                              base::Instant created_at) {
  const base::Instant window_until =
      checked_accord_instant("proposal.window_until", proposal.window_until);
  AccordProposalRow row;
  row.proposal_digest = federation::accord::compute_proposal_digest(proposal);
  row.family_key_id = proposal.family_key_id;
  row.action = word_of(proposal.action);
  row.nonce = proposal.nonce;
  row.window_until = stored_instant_text(window_until);
  row.prior_family_digest = proposal.prior_family_digest;
  row.payload_sha256 = proposal.payload_sha256;
  row.proposal_json = codecs::write_accord_proposal(proposal);
  if (authority_signature) row.authority_signature = json::write_compact(*authority_signature);
  row.persist_row_hash = accord_proposal_row_hash(proposal);
  row.created_at = stored_instant_text(created_at);
  return row;
}

AccordParticipationRow prepare_accord_participation_row(
    const records::StoredAccordProposal& stored, const records::AccordParticipation& participation,
    const std::vector<records::ThresholdMember>& standing_roster, base::Instant server_arrival_at) {
  const records::ThresholdMember* seat =
      &verified_participation_seat(stored.proposal, participation, standing_roster);
  const base::Instant window_until =
      checked_accord_instant("participation.window_until", participation.window_until);
  const base::Instant signed_at =
      checked_accord_instant("participation.signed_at", participation.signed_at);

  AccordParticipationRow row;
  row.proposal_digest = participation.proposal_digest;
  row.member_id = participation.member_id;
  row.pinned_pubkey = seat->ed25519_public_key_base64;
  row.vote = word_of(participation.vote);
  row.window_until = stored_instant_text(window_until);
  row.signed_at = stored_instant_text(signed_at);
  row.server_arrival_at = stored_instant_text(server_arrival_at);
  row.participation_json = codecs::write_accord_participation(participation);
  row.persist_row_hash = accord_participation_row_hash(participation);
  return row;
}

AccordDecisionRow prepare_accord_decision_row(const records::AccordDecision& decision,
                                              base::Instant decided_at) {
  const CheckedAccordDecision checked = checked_accord_decision(decision);
  json::Array live_set;
  live_set.reserve(decision.live_set.size());
  for (const std::string& member_id : decision.live_set) live_set.emplace_back(member_id);

  AccordDecisionRow row;
  row.proposal_digest = checked.proposal_digest;
  row.family_key_id = decision.proposal.family_key_id;
  row.authorized = decision.authorized;
  // checked_accord_decision holds every count within the signed 64-bit range.
  row.yes = static_cast<std::int64_t>(decision.yes);
  row.no = static_cast<std::int64_t>(decision.no);
  row.abstain = static_cast<std::int64_t>(decision.abstain);
  row.live_set = json::write_compact(json::Value(std::move(live_set)));
  row.window_until = stored_instant_text(checked.window_until);
  row.decision_json = checked.decision_json;
  row.persist_row_hash = checked.persist_row_hash;
  row.decided_at = stored_instant_text(decided_at);
  return row;
}

}  // namespace

// ---- Proposals ----

void SqliteDirectory::put_accord_proposal(
    const records::AccordProposal& proposal,
    const std::optional<base::json::Value>& authority_signature) const {
  require_issued_nonce(*this, proposal);
  const base::Instant created_at = backend_->read_operation(
      "last accord created_at: ", [](Connection& c) { return next_accord_created_at(c); });
  const AccordProposalRow row =
      prepare_accord_proposal_row(proposal, authority_signature, created_at);
  backend_->write_operation("insert accord_proposal: ",
                            [&](Connection& writer) { insert_accord_proposal(writer, row); });
}

std::optional<records::StoredAccordProposal> SqliteDirectory::get_accord_proposal(
    std::string_view proposal_digest) const {
  return backend_->read_operation("get_accord_proposal: ", [&](Connection& connection) {
    return select_accord_proposal(connection, proposal_digest);
  });
}

std::vector<records::StoredAccordProposal> SqliteDirectory::list_accord_proposals_by_anchor(
    std::string_view action, std::string_view prior_family_digest) const {
  return backend_->read_operation("list_accord_proposals_by_anchor: ", [&](Connection& connection) {
    return select_accord_proposals_by_anchor(connection, action, prior_family_digest);
  });
}

std::vector<records::AccordProposal> SqliteDirectory::list_accord_proposals_by_payload(
    std::string_view payload_sha256) const {
  std::vector<records::StoredAccordProposal> stored =
      backend_->read_operation("list_accord_proposals_by_payload: ", [&](Connection& connection) {
        return select_accord_proposals_by_payload(connection, payload_sha256);
      });
  std::vector<records::AccordProposal> proposals;
  proposals.reserve(stored.size());
  for (records::StoredAccordProposal& row : stored) proposals.push_back(std::move(row.proposal));
  return proposals;
}

// ---- Participations ----

void SqliteDirectory::put_accord_participation(
    const records::AccordParticipation& participation,
    const std::vector<records::ThresholdMember>& standing_roster) const {
  const std::optional<records::StoredAccordProposal> stored =
      proposal_of_participation(*this, participation);
  const base::Instant arrival = backend_->read_operation(
      "last server_arrival_at: ", [](Connection& c) { return next_accord_server_arrival_at(c); });
  const AccordParticipationRow row =
      prepare_accord_participation_row(*stored, participation, standing_roster, arrival);
  const ImmutableWrite outcome = backend_->write_operation(
      "insert accord_participation: ",
      [&](Connection& writer) { return insert_accord_participation(writer, row); });
  if (outcome == ImmutableWrite::kConflict) {
    throw FederationError::conflict(
        "accord participation: holder (pinned pubkey) already voted differently on proposal " +
        participation.proposal_digest + " (M6 — one vote per holder)");
  }
}

// ---- Decisions ----

void SqliteDirectory::put_accord_decision(const records::AccordDecision& decision) const {
  // This node's clock as it reads; unlike the arrival stamps it is not forced to grow.
  const AccordDecisionRow row = prepare_accord_decision_row(decision, base::Instant::now());
  const ImmutableWrite outcome = backend_->write_operation(
      "insert accord_decision: ",
      [&](Connection& writer) { return insert_accord_decision(writer, row); });
  if (outcome == ImmutableWrite::kConflict) {
    throw accord_decision_conflict(row.proposal_digest);
  }
}

std::optional<records::StoredAccordDecision> SqliteDirectory::get_accord_decision(
    std::string_view proposal_digest) const {
  std::optional<StoredAccordDecisionRow> stored = backend_->read_operation(
      "get_accord_decision: ",
      [&](Connection& connection) { return select_accord_decision(connection, proposal_digest); });
  if (!stored) return std::nullopt;
  return records::StoredAccordDecision{std::move(stored->decision),
                                       std::move(stored->persist_row_hash), stored->decided_at};
}

// ---- Active halts ----

void SqliteDirectory::set_active_halt(std::string_view family_key_id,
                                      std::string_view active_halt_id) const {
  const std::string set_at = stored_instant_text(base::Instant::now());
  backend_->write_operation("set_active_halt: ", [&](Connection& writer) {
    upsert_active_halt(writer, family_key_id, active_halt_id, set_at);
  });
}

std::optional<records::ActiveHalt> SqliteDirectory::get_active_halt(
    std::string_view family_key_id) const {
  return backend_->read_operation("get_active_halt: ", [&](Connection& connection) {
    return select_active_halt(connection, family_key_id);
  });
}

void SqliteDirectory::clear_active_halt(std::string_view family_key_id,
                                        std::string_view active_halt_id) const {
  backend_->write_operation("clear_active_halt: ", [&](Connection& writer) {
    delete_active_halt(writer, family_key_id, active_halt_id);
  });
}

// ---- Issued nonces ----

void SqliteDirectory::issue_accord_nonce(std::string_view family_key_id,
                                         std::string_view nonce) const {
  const std::string issued_at = stored_instant_text(base::Instant::now());
  backend_->write_operation("issue_accord_nonce: ", [&](Connection& writer) {
    insert_issued_accord_nonce(writer, family_key_id, nonce, issued_at);
  });
}

bool SqliteDirectory::accord_nonce_issued(std::string_view family_key_id,
                                          std::string_view nonce) const {
  return backend_->read_operation("accord_nonce_issued: ", [&](Connection& connection) {
    return select_accord_nonce_issued(connection, family_key_id, nonce);
  });
}

}  // namespace fenra::store::sqlite
