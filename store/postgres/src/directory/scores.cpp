// PostgresDirectory: the two reads of the scores plane. Each is audited first, checks its
// arguments, resolves the caller through this directory, then runs its statements on one
// pooled client; the verdict is the shared fold over the rows selected.

#include <string>
#include <vector>

#include "directory/joined_columns.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/federation/scores/score_reads.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/read_query/score_filter.hpp"
#include "fenra/store/common/read_query/score_statement_conditions.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/visibility.hpp"

namespace fenra::store::postgres {

namespace {

namespace rq = read_query;
namespace scores = federation::scores;

std::vector<PgParam> params_of(const rq::ScoreConditions& conditions) {
  std::vector<PgParam> params;
  params.reserve(conditions.values().size() + 1);
  for (const rq::FilterValue& value : conditions.values()) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      params.emplace_back(*text);
    } else if (const auto* real = std::get_if<double>(&value)) {
      params.emplace_back(*real);
    } else if (const auto* at = std::get_if<base::Instant>(&value)) {
      params.emplace_back(*at);
    } else {
      params.push_back(text_array_param(std::get<std::vector<std::string>>(value)));
    }
  }
  return params;
}

std::vector<records::Attestation> select_score_rows(PgConnection& client,
                                                    const rq::ScoreConditions& conditions,
                                                    std::int64_t limit, std::string_view label) {
  std::vector<PgParam> params = params_of(conditions);
  params.emplace_back(limit);
  // The subject join names the rows by id (a row with several subjects once), and the rows are
  // read whole only for the page: no DISTINCT over whole rows, and a semi-join the planner can
  // hash. The conditions' `fa` is the inner one. Ids break ties in byte order whatever the
  // database's collation, as on SQLite.
  const std::string sql =
      "SELECT " + std::string(kPrefixedAttestationColumns) +
      " FROM fenralens.federation_attestations fa WHERE fa.attestation_id IN (SELECT "
      "fa.attestation_id FROM fenralens.attestation_subjects s JOIN "
      "fenralens.federation_attestations fa ON fa.attestation_id = s.attestation_id " +
      conditions.where() + ") ORDER BY fa.asserted_at DESC, fa.attestation_id COLLATE \"C\" "
      "DESC LIMIT $" + std::to_string(params.size());
  const PgResult result = run_labelled(label, [&] { return client.exec(sql, params); });
  return collect_rows(result, decode_attestation_row);
}

}  // namespace

records::ScoresPage PostgresDirectory::list_scores(
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    std::string_view caller_occurrence_key_id) const {
  const rq::ScoreConditions conditions = rq::score_listing_statement_conditions(
      *this, rq::PlaceholderStyle::kPostgres, filter, cursor, limit, caller_occurrence_key_id);
  PgPool::Client client = take_client(*backend_);
  return scores::scores_page(select_score_rows(*client, conditions, limit, "list_scores"), limit);
}

records::ComposedVerdict PostgresDirectory::resolve_scores(
    const records::AttestationFilter& filter, std::string_view policy, bool trace,
    std::string_view caller_occurrence_key_id) const {
  const rq::ScoreConditions conditions = rq::score_resolution_statement_conditions(
      *this, rq::PlaceholderStyle::kPostgres, filter, caller_occurrence_key_id);
  std::vector<records::Attestation> candidates;
  std::vector<records::Attestation> retractions;
  {
    PgPool::Client client = take_client(*backend_);
    candidates = select_score_rows(
        *client, conditions, static_cast<std::int64_t>(scores::kCandidateLimit), "resolve_scores");
    const std::vector<std::string> attesters = scores::candidate_attesters(candidates);
    if (!attesters.empty()) {
      const std::string sql =
          "SELECT " + std::string(kPrefixedAttestationColumns) +
          " FROM fenralens.federation_attestations fa WHERE fa.attestation_type IN "
          "('supersedes','withdraws','recants') AND fa.attesting_key_id = ANY($1)";
      const std::vector<PgParam> params = {text_array_param(attesters)};
      const PgResult result =
          run_labelled("resolve_scores composers", [&] { return client->exec(sql, params); });
      retractions = collect_rows(result, decode_attestation_row);
    }
  }
  return scores::resolve_scores(std::move(candidates), std::move(retractions), policy, trace,
                                base::Instant::now());
}

}  // namespace fenra::store::postgres
