// PostgresDirectory: the durable store of the accord's live quorum: the issued proposal nonces,
// the proposals and the holders' participations. The store enforces what storage can: a proposal
// only against a nonce this node issued, the first stored version of a proposal final, a
// participation only for a stored proposal and only once it verifies against the standing roster
// (federation/accord/accord_rows.hpp), one vote per holder by the seat's pinned key. Counting votes
// is the caller's work.
//
// No transaction: every write is a single statement. A write's arrival stamp is read on one
// pooled client and the row written on a second; concurrent writers may stamp the same instant,
// so the reads order by the stamp and then by the digest or the pinned key. Two concurrent
// participations of one holder are settled by the primary key and a re-read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/accord_rows.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/accord_decision.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/federation/accord/accord_rows.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

// MAX over an empty table still yields one row, holding NULL, so "no stamp yet" reaches the reader
// as a null value and not as a missing row.
constexpr std::string_view kLatestProposal =
    "SELECT MAX(created_at) FROM fenralens.accord_proposal";
// The placeholders are bound by position in put_accord_proposal, so the column list and that
// parameter list must change together. Only a clash on proposal_digest is passed over; a breach of
// another constraint still fails the statement.
constexpr std::string_view kInsertProposal =
    "INSERT INTO fenralens.accord_proposal (proposal_digest, family_key_id, action, nonce, "
    "window_until, prior_family_digest, payload_sha256, proposal_json, authority_signature, "
    "persist_row_hash, created_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) ON CONFLICT "
    "(proposal_digest) DO NOTHING";
constexpr std::string_view kProposal =
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at FROM "
    "fenralens.accord_proposal WHERE proposal_digest = $1";
// COLLATE "C" compares the digests byte by byte, so proposals with equal stamps come out in the
// same order whatever the database's locale. A row whose prior_family_digest is NULL matches no
// value of $2.
constexpr std::string_view kProposalsByAnchor =
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at FROM "
    "fenralens.accord_proposal WHERE action = $1 AND prior_family_digest = $2 ORDER BY created_at "
    "ASC, proposal_digest COLLATE \"C\" ASC";
constexpr std::string_view kProposalsByPayload =
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at FROM "
    "fenralens.accord_proposal WHERE payload_sha256 = $1 ORDER BY created_at ASC, proposal_digest "
    "COLLATE \"C\" ASC";
constexpr std::string_view kLatestParticipation =
    "SELECT MAX(server_arrival_at) FROM fenralens.accord_participation";
constexpr std::string_view kParticipationHash =
    "SELECT persist_row_hash FROM fenralens.accord_participation WHERE proposal_digest = $1 AND "
    "pinned_pubkey = $2";
// The conflict target is the proposal and the pinned key, not member_id: the same key offered
// under a second member_id on one proposal still meets the first row and inserts nothing.
constexpr std::string_view kInsertParticipation =
    "INSERT INTO fenralens.accord_participation (proposal_digest, member_id, pinned_pubkey, vote, "
    "window_until, signed_at, server_arrival_at, participation_json, persist_row_hash) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT (proposal_digest, pinned_pubkey) DO NOTHING";
constexpr std::string_view kInsertDecision =
    "INSERT INTO fenralens.accord_decision (proposal_digest, family_key_id, authorized, yes, no, "
    "abstain, live_set, window_until, decision_json, persist_row_hash, decided_at) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) ON CONFLICT (proposal_digest) DO NOTHING";
constexpr std::string_view kDecisionHash =
    "SELECT persist_row_hash FROM fenralens.accord_decision WHERE proposal_digest = $1";
// The document is fetched as text because get_accord_decision hands it to a decoder that parses
// the text itself, where the proposal reads take an already parsed JSON value.
constexpr std::string_view kDecision =
    "SELECT decision_json::text AS decision_json, persist_row_hash, decided_at FROM "
    "fenralens.accord_decision WHERE proposal_digest = $1";
constexpr std::string_view kIssueNonce =
    "INSERT INTO fenralens.accord_issued_nonce (family_key_id, nonce, issued_at) VALUES ($1, $2, "
    "$3) ON CONFLICT (family_key_id, nonce) DO NOTHING";
constexpr std::string_view kNonceIssued =
    "SELECT 1 FROM fenralens.accord_issued_nonce WHERE family_key_id = $1 AND nonce = $2";

// The arrival stamp of a new row of the table `latest_sql` reads, on a client of its own.
base::Instant arrival_stamp(const PostgresBackend& backend, std::string_view latest_sql,
                            std::string_view label) {
  // This client is released on return, before the caller takes the one it writes with, so a write
  // does not hold one pooled client while waiting for another.
  PgPool::Client client = take_client(backend);
  return next_serve_position(*client, latest_sql, label);
}

// The stored row hash of the holder's vote on the proposal, if any.
std::optional<std::string> stored_vote_hash(PgConnection& connection, std::string_view label,
                                            std::string_view proposal_digest,
                                            std::string_view pinned_pubkey) {
  // The caller passes its own connection, so the check before the insert and the re-read after it
  // run on the same client; the label tells the two apart in a failure.
  const PgResult result = run_labelled(label, [&] {
    return connection.exec(kParticipationHash, {PgParam(proposal_digest), PgParam(pinned_pubkey)});
  });
  if (result.rows() == 0) return std::nullopt;
  return read_column(result, 0, "persist_row_hash", &PgResult::text);
}

// The path text lands inside the closing parenthesis: an empty one ends the message "one vote per
// holder)", the other ends it "one vote per holder, decided on the concurrent-insert path)".
[[noreturn]] void second_vote(std::string_view proposal_digest, std::string_view path) {
  throw FederationError::conflict(
      "accord participation: holder (pinned pubkey) already voted differently on proposal " +
      std::string(proposal_digest) + " (M6 — one vote per holder" + std::string(path) + ")");
}

}  // namespace

// Returns normally both when the row is stored and when the digest was already held, so a caller
// that needs to know which signature and stamp stand must read them back with get_accord_proposal.
void PostgresDirectory::put_accord_proposal(
    const records::AccordProposal& proposal,
    const std::optional<base::json::Value>& authority_signature) const {
  // Refusal comes as an exception, so this has to run first: a proposal with an unissued nonce
  // then takes no stamp and writes nothing.
  federation::accord::require_issued_nonce(*this, proposal);
  // The stamp is read before the row is prepared because created_at is one of the inputs of that
  // preparation.
  const base::Instant created_at =
      arrival_stamp(*backend_, kLatestProposal, "last accord created_at");
  const federation::accord::AccordProposalColumns row =
      federation::accord::prepare_accord_proposal_row(proposal, authority_signature, created_at);
  PgPool::Client client = take_client(*backend_);
  // A digest already stored keeps its first row, stamp and signature: the count is not read.
  run_labelled("insert accord_proposal", [&] {
    client->exec(kInsertProposal,
                 {row.proposal_digest, row.family_key_id, row.action, row.nonce, row.window_until,
                  row.prior_family_digest, row.payload_sha256, row.proposal_json,
                  row.authority_signature, row.persist_row_hash, row.created_at});
  });
}

std::optional<records::StoredAccordProposal> PostgresDirectory::get_accord_proposal(
    std::string_view proposal_digest) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled(
      "get_accord_proposal", [&] { return client->exec(kProposal, {PgParam(proposal_digest)}); });
  // The digest is the table's conflict key, so there is at most one row and reading row 0 is
  // enough. An unknown digest is an empty answer, while a row that cannot be decoded throws.
  if (result.rows() == 0) return std::nullopt;
  return decode_accord_proposal_row(result, 0);
}

// Both values must match, and the oldest proposal comes first. No match gives an empty list; a
// single row that fails to decode fails the whole call, so a caller never gets a list with a
// proposal silently left out.
std::vector<records::StoredAccordProposal> PostgresDirectory::list_accord_proposals_by_anchor(
    std::string_view action, std::string_view prior_family_digest) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_accord_proposals_by_anchor", [&] {
    return client->exec(kProposalsByAnchor, {PgParam(action), PgParam(prior_family_digest)});
  });
  std::vector<records::StoredAccordProposal> proposals;
  proposals.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    proposals.push_back(decode_accord_proposal_row(result, row));
  }
  return proposals;
}

// Rows are unique by proposal digest and not by payload, so several proposals may carry the same
// payload hash; hence a list, oldest first.
std::vector<records::StoredAccordProposal> PostgresDirectory::list_accord_proposals_by_payload(
    std::string_view payload_sha256) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_accord_proposals_by_payload", [&] {
    return client->exec(kProposalsByPayload, {PgParam(payload_sha256)});
  });
  std::vector<records::StoredAccordProposal> proposals;
  proposals.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    proposals.push_back(decode_accord_proposal_row(result, row));
  }
  return proposals;
}

// Stores one holder's vote, or accepts it as already stored. If a holder's yes is held, the same
// yes offered again returns quietly, and a no from the same pinned key on that proposal throws a
// conflict and leaves the yes in place.
void PostgresDirectory::put_accord_participation(
    const records::AccordParticipation& participation,
    const std::vector<records::ThresholdMember>& standing_roster) const {
  // The stored proposal, not one supplied by the sender, is what the vote is verified against
  // below; without a stored proposal the call ends here.
  const records::StoredAccordProposal stored =
      federation::accord::proposal_of_participation(*this, participation);
  const base::Instant arrival =
      arrival_stamp(*backend_, kLatestParticipation, "last server_arrival_at");
  // Verification happens in this step, ahead of the duplicate check, so even a repeated vote is
  // verified again, against the roster passed with this call. The row hash must not depend on the
  // arrival stamp: a repeat gets a new stamp, and a differing hash would make it look like a
  // second vote.
  const federation::accord::AccordParticipationColumns row =
      federation::accord::prepare_accord_participation_row(stored, participation, standing_roster,
                                                           arrival);
  const std::string& pinned = row.pinned_pubkey;
  const std::string& row_hash = row.persist_row_hash;
  const std::string& digest = row.proposal_digest;

  PgPool::Client client = take_client(*backend_);
  // This check settles ordinary repeats without an insert. It does not by itself enforce one vote
  // per holder, since another writer can slip in after it; the insert's conflict clause does that.
  if (const auto held =
          stored_vote_hash(*client, "accord_participation dedup check", digest, pinned)) {
    if (*held == row_hash) return;  // the same participation delivered again
    second_vote(digest, "");
  }
  // The affected count is 1 when the row went in and 0 when the conflict clause skipped it, which
  // is how a lost race shows.
  const std::int64_t inserted = run_labelled("insert accord_participation", [&] {
    return client
        ->exec(kInsertParticipation,
               {digest, row.member_id, pinned, row.vote, row.window_until, row.signed_at,
                row.server_arrival_at, row.participation_json, row_hash})
        .affected();
  });
  if (inserted == 1) return;
  // A concurrent writer stored this holder's vote between the check and the insert.
  const auto raced = stored_vote_hash(*client, "accord_participation race re-read", digest, pinned);
  // The insert waits for a rival insert of the same key still in flight, and the re-read is a new
  // statement with its own snapshot, so the rival's committed row is visible here. Finding none
  // means the row was removed in between.
  if (!raced) {
    throw FederationError::backend(
        "accord_participation: insert conflicted but no row is present — the append-only "
        "invariant does not hold on this table");
  }
  // Two concurrent deliveries of the same vote both succeed; when a yes races a no, the one that
  // inserts second throws.
  if (*raced != row_hash) second_vote(digest, ", decided on the concurrent-insert path");
}

// Stores the first decision on a proposal and holds later ones to it. The row hash is computed
// from the decision alone, before the clock is read, so storing the same decision an hour later
// still matches.
void PostgresDirectory::put_accord_decision(const records::AccordDecision& decision) const {
  const federation::accord::CheckedAccordDecision checked =
      federation::accord::checked_accord_decision(decision);
  // The live set is stored as a JSON array of member ids in the order the decision lists them; an
  // empty set is written as [].
  base::json::Array live_set;
  live_set.reserve(decision.live_set.size());
  for (const std::string& member_id : decision.live_set) live_set.emplace_back(member_id);
  PgPool::Client client = take_client(*backend_);
  // This node's clock as it reads; unlike the arrival stamps it is not forced to grow. A
  // decision on an unstored proposal fails the table's reference to accord_proposal.
  const std::int64_t inserted = run_labelled("insert accord_decision", [&] {
    // The family key is taken from the proposal embedded in the decision, and the tallies are
    // widened to 64-bit integers for binding.
    return client
        ->exec(kInsertDecision,
               {checked.proposal_digest, decision.proposal.family_key_id, decision.authorized,
                static_cast<std::int64_t>(decision.yes), static_cast<std::int64_t>(decision.no),
                static_cast<std::int64_t>(decision.abstain),
                base::json::write_compact(base::json::Value(std::move(live_set))),
                checked.window_until, checked.decision_json, checked.persist_row_hash,
                base::Instant::now()})
        .affected();
  });
  if (inserted == 1) return;
  const PgResult held = run_labelled("accord_decision immutability check", [&] {
    return client->exec(kDecisionHash, {PgParam(checked.proposal_digest)});
  });
  // The row count is tested first because row 0 can be read only if it exists. A missing row
  // counts as a conflict too. With a decision of 2 yes and 1 no held, the same decision passes and
  // one with 3 yes throws.
  if (held.rows() == 0 ||
      read_column(held, 0, "persist_row_hash", &PgResult::text) != checked.persist_row_hash) {
    throw federation::accord::accord_decision_conflict(checked.proposal_digest);
  }
}

std::optional<records::StoredAccordDecision> PostgresDirectory::get_accord_decision(
    std::string_view proposal_digest) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled(
      "get_accord_decision", [&] { return client->exec(kDecision, {PgParam(proposal_digest)}); });
  if (result.rows() == 0) return std::nullopt;
  const std::string text = read_column(result, 0, "decision_json", &PgResult::text);
  records::StoredAccordDecision stored;
  try {
    // Handlers are tried in order: a FederationError leaves with its own kind and text, and the
    // decoder's other errors become a backend failure naming the step.
    stored.decision = codecs::read_accord_decision_text(text);
  } catch (const records::FederationError&) {
    throw;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("decision deserialize: ") + error.what());
  }
  stored.persist_row_hash = read_column(result, 0, "persist_row_hash", &PgResult::text);
  stored.decided_at = read_column(result, 0, "decided_at", &PgResult::instant);
  return stored;
}

// Issuing the same nonce twice for one family is no error: the first row and its issued_at stay,
// and the caller is not told which case occurred.
void PostgresDirectory::issue_accord_nonce(std::string_view family_key_id,
                                           std::string_view nonce) const {
  PgPool::Client client = take_client(*backend_);
  run_labelled("issue_accord_nonce", [&] {
    client->exec(kIssueNonce, {PgParam(family_key_id), PgParam(nonce), base::Instant::now()});
  });
}

// The nonce counts only for the family it was issued to: one issued to family A reads as not
// issued for family B. The answer rests on the row's existence alone; issued_at is not compared,
// so no age limit applies here.
bool PostgresDirectory::accord_nonce_issued(std::string_view family_key_id,
                                            std::string_view nonce) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("accord_nonce_issued", [&] {
    return client->exec(kNonceIssued, {PgParam(family_key_id), PgParam(nonce)});
  });
  return result.rows() > 0;
}

}  // namespace fenra::store::postgres
