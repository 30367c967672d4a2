/*
 * Stores and reads the rows of an accord vote: proposals, participations, the decision, the active
 * halt and issued nonces. Proposals and nonces rely on ON CONFLICT DO NOTHING, so a repeat is
 * silent, while participations and decisions go through a probe and an insert that report whether
 * the row was new, identical or different. Reads decode columns by name, parse the stored JSON and
 * fall back to the current time for unreadable stamps. No transaction is opened here, so the
 * caller provides whatever atomicity spans several calls.
 */
#include "sql/accord_store.hpp"

#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/accord_decision.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// The placeholders follow the field order of AccordProposalRow, and the bind_all below passes them
// in that order. Most of the columns are text, so two swapped values would be stored without an
// error.
constexpr std::string_view kInsertProposal =
    "INSERT INTO accord_proposal (proposal_digest, family_key_id, action, nonce, window_until, "
    "prior_family_digest, payload_sha256, proposal_json, authority_signature, persist_row_hash, "
    "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(proposal_digest) DO "
    "NOTHING";

constexpr std::string_view kSelectProposal =
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at FROM accord_proposal "
    "WHERE proposal_digest = ?1";

constexpr std::string_view kProposalsByAnchor =
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at FROM accord_proposal "
    "WHERE action = ?1 AND prior_family_digest = ?2 ORDER BY created_at ASC, proposal_digest ASC";

constexpr std::string_view kProposalsByPayload =
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at FROM accord_proposal "
    "WHERE payload_sha256 = ?1 ORDER BY created_at ASC, proposal_digest ASC";

constexpr std::string_view kParticipationHash =
    "SELECT persist_row_hash FROM accord_participation WHERE proposal_digest = ?1 AND "
    "pinned_pubkey = ?2";

// There is no conflict clause here: insert_unless_stored has already looked for the key, so a
// uniqueness violation at this point is raised as an error and not swallowed.
constexpr std::string_view kInsertParticipation =
    "INSERT INTO accord_participation (proposal_digest, member_id, pinned_pubkey, vote, "
    "window_until, signed_at, server_arrival_at, participation_json, persist_row_hash) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9)";

constexpr std::string_view kDecisionHash =
    "SELECT persist_row_hash FROM accord_decision WHERE proposal_digest = ?1";

constexpr std::string_view kInsertDecision =
    "INSERT INTO accord_decision (proposal_digest, family_key_id, authorized, yes, no, abstain, "
    "live_set, window_until, decision_json, persist_row_hash, decided_at) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

constexpr std::string_view kSelectDecision =
    "SELECT decision_json, persist_row_hash, decided_at FROM accord_decision WHERE "
    "proposal_digest = ?1";

// excluded names the row that failed to insert, so both the id and the stamp come from the new
// halt; a family never holds two.
constexpr std::string_view kUpsertHalt =
    "INSERT INTO accord_active_halt (family_key_id, active_halt_id, set_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(family_key_id) DO UPDATE SET active_halt_id = excluded.active_halt_id, set_at = "
    "excluded.set_at";

constexpr std::string_view kSelectHalt =
    "SELECT family_key_id, active_halt_id, set_at FROM accord_active_halt WHERE family_key_id = "
    "?1";

// Both values must match. If halt A has since been replaced by B, a late request to clear A
// deletes nothing and B stays in force.
constexpr std::string_view kDeleteHalt =
    "DELETE FROM accord_active_halt WHERE family_key_id = ?1 AND active_halt_id = ?2";

constexpr std::string_view kInsertNonce =
    "INSERT INTO accord_issued_nonce (family_key_id, nonce, issued_at) VALUES (?1, ?2, ?3) ON "
    "CONFLICT(family_key_id, nonce) DO NOTHING";

constexpr std::string_view kNonceIssued =
    "SELECT 1 FROM accord_issued_nonce WHERE family_key_id = ?1 AND nonce = ?2";

std::vector<records::StoredAccordProposal> decode_proposal_rows(Statement& statement) {
  std::vector<records::StoredAccordProposal> rows;
  while (statement.step()) rows.push_back(decode_accord_proposal_row(statement));
  return rows;
}

// The stored hash under a key of an immutable table, then the insert when there is none; the
// caller holds the writer mutex for both statements.
template <typename Bind>
ImmutableWrite insert_unless_stored(Connection& writer, std::string_view hash_sql,
                                    int hash_parameters, Bind&& bind_key,
                                    const std::string& persist_row_hash, Statement insert) {
  {
    // The inner block ends the probe before the insert runs, so no read cursor is left open on the
    // writer during the write.
    Statement probe = prepare_with_parameters(writer, hash_sql, hash_parameters);
    bind_key(probe);
    if (probe.step()) {
      // The key is taken, so nothing is written whatever the answer. The same hash means the same
      // row was sent again and can be treated as done; a different hash means a second, differing
      // row for that key, such as a holder changing a vote from yes to no.
      return RowReader(probe).text("persist_row_hash") == persist_row_hash
                 ? ImmutableWrite::kNoop
                 : ImmutableWrite::kConflict;
    }
  }
  insert.run();
  return ImmutableWrite::kInserted;
}

}  // namespace

base::Instant next_accord_created_at(Connection& connection) {
  // The stamp is only computed here, not reserved: until a row carrying it is inserted, another
  // call can return the same value.
  return select_max_timestamp(connection, "accord_proposal", "created_at");
}

base::Instant next_accord_server_arrival_at(Connection& connection) {
  return select_max_timestamp(connection, "accord_participation", "server_arrival_at");
}

void insert_accord_proposal(Connection& writer, const AccordProposalRow& row) {
  // Returns nothing about whether a row went in. A caller that must know which signature or
  // created_at is kept has to read the proposal back.
  prepare_with_parameters(writer, kInsertProposal, 11)
      .bind_all(row.proposal_digest, row.family_key_id, row.action, row.nonce, row.window_until,
                row.prior_family_digest, row.payload_sha256, row.proposal_json,
                row.authority_signature, row.persist_row_hash, row.created_at)
      .run();
}

records::StoredAccordProposal decode_accord_proposal_row(const Statement& row) {
  const RowReader reader(row);
  records::StoredAccordProposal stored;
  // The column index is looked up by name and serves only the error report, so this decoder works
  // for any select that carries the four columns, in any order.
  stored.proposal = json_column_at(
      reader.index_of("proposal_json"), reader.text("proposal_json"),
      [](const std::string& text) { return codecs::read_accord_proposal_bytes(text); });
  if (const std::optional<std::string> signature = reader.optional_text("authority_signature")) {
    stored.authority_signature =
        json_column_at(reader.index_of("authority_signature"), *signature,
                       [](const std::string& text) { return base::json::parse(text); });
  }
  stored.persist_row_hash = reader.text("persist_row_hash");
  stored.created_at = records::parse_timestamp_or_now(reader.text("created_at"));
  return stored;
}

std::optional<records::StoredAccordProposal> select_accord_proposal(
    Connection& connection, std::string_view proposal_digest) {
  Statement statement = prepare_with_parameters(connection, kSelectProposal, 1);
  statement.bind(1, proposal_digest);
  // At most one row can match, because the insert's conflict target makes proposal_digest unique.
  if (!statement.step()) return std::nullopt;
  return decode_accord_proposal_row(statement);
}

std::vector<records::StoredAccordProposal> select_accord_proposals_by_anchor(
    Connection& connection, std::string_view action, std::string_view prior_family_digest) {
  Statement statement = prepare_with_parameters(connection, kProposalsByAnchor, 2);
  statement.bind(1, action).bind(2, prior_family_digest);
  return decode_proposal_rows(statement);
}

std::vector<records::StoredAccordProposal> select_accord_proposals_by_payload(
    Connection& connection, std::string_view payload_sha256) {
  Statement statement = prepare_with_parameters(connection, kProposalsByPayload, 1);
  statement.bind(1, payload_sha256);
  return decode_proposal_rows(statement);
}

ImmutableWrite insert_accord_participation(Connection& writer, const AccordParticipationRow& row) {
  // The insert is bound before the probe runs, so a failure to prepare or bind it surfaces even
  // when the row is already stored. It is then handed over whole and run only if the probe finds
  // nothing.
  Statement insert = prepare_with_parameters(writer, kInsertParticipation, 9);
  insert.bind_all(row.proposal_digest, row.member_id, row.pinned_pubkey, row.vote, row.window_until,
                  row.signed_at, row.server_arrival_at, row.participation_json,
                  row.persist_row_hash);
  return insert_unless_stored(
      writer, kParticipationHash, 2,
      [&](Statement& probe) { probe.bind(1, row.proposal_digest).bind(2, row.pinned_pubkey); },
      row.persist_row_hash, std::move(insert));
}

ImmutableWrite insert_accord_decision(Connection& writer, const AccordDecisionRow& row) {
  Statement insert = prepare_with_parameters(writer, kInsertDecision, 11);
  // SQLite has no boolean type, so authorized is stored as 1 or 0.
  insert.bind_all(row.proposal_digest, row.family_key_id,
                  static_cast<std::int64_t>(row.authorized ? 1 : 0), row.yes, row.no, row.abstain,
                  row.live_set, row.window_until, row.decision_json, row.persist_row_hash,
                  row.decided_at);
  return insert_unless_stored(
      writer, kDecisionHash, 1, [&](Statement& probe) { probe.bind(1, row.proposal_digest); },
      row.persist_row_hash, std::move(insert));
}

std::optional<StoredAccordDecisionRow> select_accord_decision(Connection& connection,
                                                              std::string_view proposal_digest) {
  Statement statement = prepare_with_parameters(connection, kSelectDecision, 1);
  statement.bind(1, proposal_digest);
  if (!statement.step()) return std::nullopt;
  const RowReader reader(statement);
  StoredAccordDecisionRow stored;
  // The decision comes from its JSON text alone; the yes, no, abstain and authorized columns are
  // not read back here or compared with it.
  stored.decision = json_column_at(
      reader.index_of("decision_json"), reader.text("decision_json"),
      [](const std::string& text) { return codecs::read_accord_decision_text(text); });
  stored.persist_row_hash = reader.text("persist_row_hash");
  stored.decided_at = records::parse_timestamp_or_now(reader.text("decided_at"));
  return stored;
}

void upsert_active_halt(Connection& writer, std::string_view family_key_id,
                        std::string_view active_halt_id, std::string_view set_at) {
  prepare_with_parameters(writer, kUpsertHalt, 3)
      .bind_all(family_key_id, active_halt_id, set_at)
      .run();
}

std::optional<records::ActiveHalt> select_active_halt(Connection& connection,
                                                      std::string_view family_key_id) {
  Statement statement = prepare_with_parameters(connection, kSelectHalt, 1);
  statement.bind(1, family_key_id);
  // No row means no halt is active for the family, which callers must keep apart from a thrown
  // database error.
  if (!statement.step()) return std::nullopt;
  const RowReader reader(statement);
  records::ActiveHalt halt;
  halt.family_key_id = reader.text("family_key_id");
  halt.active_halt_id = reader.text("active_halt_id");
  halt.set_at = records::parse_timestamp_or_now(reader.text("set_at"));
  return halt;
}

void delete_active_halt(Connection& writer, std::string_view family_key_id,
                        std::string_view active_halt_id) {
  prepare_with_parameters(writer, kDeleteHalt, 2).bind_all(family_key_id, active_halt_id).run();
}

void insert_issued_accord_nonce(Connection& writer, std::string_view family_key_id,
                                std::string_view nonce, std::string_view issued_at) {
  prepare_with_parameters(writer, kInsertNonce, 3).bind_all(family_key_id, nonce, issued_at).run();
}

bool select_accord_nonce_issued(Connection& connection, std::string_view family_key_id,
                                std::string_view nonce) {
  Statement statement = prepare_with_parameters(connection, kNonceIssued, 2);
  statement.bind(1, family_key_id).bind(2, nonce);
  // The row's existence is the whole answer, so the selected constant is not read. issued_at plays
  // no part: a nonce counts as issued however old it is.
  return statement.step();
}

}  // namespace fenra::store::sqlite
