// SqliteDirectory: the two reads of the scores plane. Each is audited first, checks its
// arguments, resolves the caller through this directory, then selects on a reader; the verdict
// is the shared fold over the rows selected.

#include <string>
#include <vector>

#include "fenra/federation/scores/score_reads.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/read_query/score_filter.hpp"
#include "fenra/store/common/read_query/score_statement_conditions.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rq = read_query;
namespace scores = federation::scores;

}  // namespace

records::ScoresPage SqliteDirectory::list_scores(
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    std::string_view caller_occurrence_key_id) const {
  // Built before the reader is borrowed, so lookups made through this directory do not run inside
  // the read operation below.
  const rq::ScoreConditions conditions = rq::score_listing_statement_conditions(
      *this, rq::PlaceholderStyle::kSqlite, filter, cursor, limit, caller_occurrence_key_id);
  std::vector<records::Attestation> rows = backend_->read_operation(
      "list_scores: ",
      [&](Connection& connection) { return select_score_rows(connection, conditions, limit); });
  // The same limit goes to the conditions, the select and the page; a change to one of them has to
  // be weighed against the other two.
  return scores::scores_page(std::move(rows), limit);
}

// Works in two dependent reads: the candidate rows first, then the retractions by the attesters
// found among those candidates. They are separate read operations, so the second can see a row
// written after the first ended.
records::ComposedVerdict SqliteDirectory::resolve_scores(
    const records::AttestationFilter& filter, std::string_view policy, bool trace,
    std::string_view caller_occurrence_key_id) const {
  const rq::ScoreConditions conditions = rq::score_resolution_statement_conditions(
      *this, rq::PlaceholderStyle::kSqlite, filter, caller_occurrence_key_id);
  std::vector<records::Attestation> candidates =
      backend_->read_operation("resolve_scores: ", [&](Connection& connection) {
        // The caller passes no limit here, unlike in list_scores; kCandidateLimit is what is
        // handed to the select instead.
        return select_score_rows(connection, conditions,
                                 static_cast<std::int64_t>(scores::kCandidateLimit));
      });
  std::vector<records::Attestation> retractions =
      backend_->read_operation("resolve_scores composers: ", [&](Connection& connection) {
        return select_attester_retractions(connection, scores::candidate_attesters(candidates));
      });
  // The candidates are moved only now because the second read still takes the attesters from them.
  // The clock is read after both selects, and that one instant serves the whole fold.
  return scores::resolve_scores(std::move(candidates), std::move(retractions), policy, trace,
                                base::Instant::now());
}

}  // namespace fenra::store::sqlite
