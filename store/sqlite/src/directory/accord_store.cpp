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

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/accord_decision.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/federation/accord/accord_rows.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/threshold_member.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;
using records::FederationError;

// ---- Connection steps ----

// ---- Row preparation ----

// The prepared columns in this store's forms: every instant as stored instant text.
AccordProposalRow stored_columns(federation::accord::AccordProposalColumns columns) {
  AccordProposalRow row;
  row.proposal_digest = std::move(columns.proposal_digest);
  row.family_key_id = std::move(columns.family_key_id);
  row.action = std::move(columns.action);
  row.nonce = std::move(columns.nonce);
  row.window_until = stored_instant_text(columns.window_until);
  row.prior_family_digest = std::move(columns.prior_family_digest);
  row.payload_sha256 = std::move(columns.payload_sha256);
  row.proposal_json = std::move(columns.proposal_json);
  row.authority_signature = std::move(columns.authority_signature);
  row.persist_row_hash = std::move(columns.persist_row_hash);
  row.created_at = stored_instant_text(columns.created_at);
  return row;
}

AccordParticipationRow stored_columns(federation::accord::AccordParticipationColumns columns) {
  AccordParticipationRow row;
  row.proposal_digest = std::move(columns.proposal_digest);
  row.member_id = std::move(columns.member_id);
  row.pinned_pubkey = std::move(columns.pinned_pubkey);
  row.vote = std::move(columns.vote);
  row.window_until = stored_instant_text(columns.window_until);
  row.signed_at = stored_instant_text(columns.signed_at);
  row.server_arrival_at = stored_instant_text(columns.server_arrival_at);
  row.participation_json = std::move(columns.participation_json);
  row.persist_row_hash = std::move(columns.persist_row_hash);
  return row;
}

AccordDecisionRow prepare_accord_decision_row(const records::AccordDecision& decision,
                                              base::Instant decided_at) {
  const federation::accord::CheckedAccordDecision checked =
      federation::accord::checked_accord_decision(decision);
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
  federation::accord::require_issued_nonce(*this, proposal);
  const base::Instant created_at = backend_->read_operation(
      "last accord created_at: ", [](Connection& c) { return next_accord_created_at(c); });
  const AccordProposalRow row = stored_columns(
      federation::accord::prepare_accord_proposal_row(proposal, authority_signature, created_at));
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

std::vector<records::StoredAccordProposal> SqliteDirectory::list_accord_proposals_by_payload(
    std::string_view payload_sha256) const {
  return backend_->read_operation(
      "list_accord_proposals_by_payload: ", [&](Connection& connection) {
        return select_accord_proposals_by_payload(connection, payload_sha256);
      });
}

// ---- Participations ----

void SqliteDirectory::put_accord_participation(
    const records::AccordParticipation& participation,
    const std::vector<records::ThresholdMember>& standing_roster) const {
  const records::StoredAccordProposal stored =
      federation::accord::proposal_of_participation(*this, participation);
  const base::Instant arrival = backend_->read_operation(
      "last server_arrival_at: ", [](Connection& c) { return next_accord_server_arrival_at(c); });
  const AccordParticipationRow row =
      stored_columns(federation::accord::prepare_accord_participation_row(
          stored, participation, standing_roster, arrival));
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
    throw federation::accord::accord_decision_conflict(row.proposal_digest);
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
