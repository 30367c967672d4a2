/*
 * Reads accord proposals in the order their evidence last changed, and the votes stored under one
 * proposal. The page query computes a position for each proposal and compares it with the caller's
 * cursor, so a poll resumes strictly after the last row it took. Rows are decoded one by one as
 * the statement steps, and a JSON failure throws out of the loop, so a caller gets a whole page or
 * none of it. Nothing here writes.
 */
#include "sql/accord_evidence.hpp"

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// The inner select computes evidence_at so that the outer WHERE and ORDER BY can both use it.
// COALESCE is needed because SQLite's two-argument MAX gives NULL when either side is NULL, as it
// would be for a proposal without votes. A proposal created at 10:00 with votes at 10:05 and 10:20
// sits at 10:20. The digest breaks ties: the cursor (10:20, b) still lets (10:20, c) through, but
// not (10:20, a).
constexpr std::string_view kEvidencePage =
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at, evidence_at FROM ( "
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at, proposal_digest, "
    "MAX(created_at, COALESCE(( SELECT MAX(server_arrival_at) FROM accord_participation ap "
    "WHERE ap.proposal_digest = p.proposal_digest ), created_at)) AS evidence_at FROM "
    "accord_proposal p ) WHERE (?1 IS NULL OR evidence_at > ?1 OR (evidence_at = ?1 AND "
    "proposal_digest > ?2)) ORDER BY evidence_at ASC, proposal_digest ASC LIMIT ?3";

constexpr std::string_view kParticipations =
    "SELECT participation_json, pinned_pubkey, server_arrival_at, persist_row_hash FROM "
    "accord_participation WHERE proposal_digest = ?1 ORDER BY server_arrival_at ASC, "
    "pinned_pubkey ASC";

// A feed timestamp: RFC 3339 with any offset, in UTC; a text that does not read is the current
// time (no error), as for every feed position.
base::Instant feed_instant(const std::string& text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

}  // namespace

std::vector<federation::accord::StoredProposalPosition> select_accord_evidence_page(
    Connection& connection, const FeedCursor& since, std::uint32_t limit) {
  Statement statement = prepare_with_parameters(connection, kEvidencePage, 3);
  if (since) {
    // SQL compares this value as text, so the cursor must be in the same text form as the stored
    // columns.
    statement.bind(1, stored_instant_text(since->first)).bind(2, since->second);
  } else {
    statement.bind(1, std::nullopt).bind(2, std::nullopt);
  }
  statement.bind(3, static_cast<std::int64_t>(limit));

  std::vector<federation::accord::StoredProposalPosition> rows;
  while (statement.step()) {
    const RowReader reader(statement);
    federation::accord::StoredProposalPosition row;
    const std::string evidence_at = reader.text("evidence_at");
    // The index given to json_column_at is the column's place in the select list, 0 here and 1 for
    // the signature; reordering kEvidencePage means changing both.
    row.stored.proposal = json_column_at(0, reader.text("proposal_json"), [](const std::string& t) {
      return codecs::read_accord_proposal_bytes(t);
    });
    if (const std::optional<std::string> signature = reader.optional_text("authority_signature")) {
      base::json::Value value =
          json_column_at(1, *signature, [](const std::string& t) { return base::json::parse(t); });
      // A stored JSON null is no signature, as a NULL column is.
      if (!value.is_null()) row.stored.authority_signature = std::move(value);
    }
    row.stored.persist_row_hash = reader.text("persist_row_hash");
    row.stored.created_at = feed_instant(reader.text("created_at"));
    row.evidence_at = feed_instant(evidence_at);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<records::StoredAccordParticipation> select_accord_participations(
    Connection& connection, std::string_view proposal_digest) {
  Statement statement = prepare_with_parameters(connection, kParticipations, 1);
  statement.bind(1, proposal_digest);
  std::vector<records::StoredAccordParticipation> out;
  while (statement.step()) {
    const RowReader reader(statement);
    records::StoredAccordParticipation row;
    row.participation = json_column_at(
        0, reader.text("participation_json"),
        [](const std::string& t) { return codecs::read_accord_participation_bytes(t); });
    row.pinned_pubkey = reader.text("pinned_pubkey");
    row.server_arrival_at = records::parse_timestamp_or_now(reader.text("server_arrival_at"));
    row.persist_row_hash = reader.text("persist_row_hash");
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace fenra::store::sqlite
