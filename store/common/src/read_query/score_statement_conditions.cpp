/*
 * Assembles the complete conditions for listing and for resolving scores. Both paths audit the
 * read first, then derive the caller's scope from the directory, then build the filter conditions
 * on it.
 */
#include "fenra/store/common/read_query/score_statement_conditions.hpp"

#include "fenra/federation/scores/score_reads.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"

namespace fenra::store::read_query {

namespace scores = federation::scores;

ScoreConditions score_listing_statement_conditions(
    const federation::FederationDirectory& directory, PlaceholderStyle style,
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    std::string_view caller_occurrence_key_id) {
  scores::audit_scores_read(scores::ReadSite::list, caller_occurrence_key_id, filter);
  // The limit is only checked here; it does not become part of the conditions.
  scores::check_list_arguments(limit, cursor);
  const CallerScope scope = caller_scope_for(directory, caller_occurrence_key_id, "list_scores");
  ScoreConditions conditions = score_filter_conditions(style, filter, scope);
  // Comes after the filter conditions, so its parameters take the numbers that follow theirs.
  add_score_listing_conditions(conditions, scores::hiding_types(filter.lifecycle), cursor);
  return conditions;
}

ScoreConditions score_resolution_statement_conditions(
    const federation::FederationDirectory& directory, PlaceholderStyle style,
    const records::AttestationFilter& filter, std::string_view caller_occurrence_key_id) {
  scores::audit_scores_read(scores::ReadSite::resolve, caller_occurrence_key_id, filter);
  const CallerScope scope =
      caller_scope_for(directory, caller_occurrence_key_id, "resolve_scores");
  ScoreConditions conditions = score_filter_conditions(style, filter, scope);
  // Joined by AND with the filter's own type condition, so a filter naming another type matches no
  // row.
  conditions.add("fa.attestation_type = 'scores'");
  return conditions;
}

}  // namespace fenra::store::read_query
