/*
 * Builds a goal's JSON value member by member and hashes that value to get the goal's row hash.
 * Since the value is the hash input, renaming a member, changing a word or writing null for an
 * absent field would change the hashes of existing goals.
 */
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/goal.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs {

namespace {

std::string_view scope_word(records::GoalScope::Kind kind) noexcept {
  switch (kind) {
    case records::GoalScope::Kind::single_declarer:
      return "single_declarer";
    case records::GoalScope::Kind::cohort:
      return "cohort";
    case records::GoalScope::Kind::federation:
      return "federation";
  }
  // Reached only if `kind` holds a value outside the three enumerators.
  return "single_declarer";
}

std::string_view dimension_word(records::MetaGoalDimension dimension) noexcept {
  // Searches the codec's word table, so the spelling here follows the one used there.
  for (const auto& w : enum_words<records::MetaGoalDimension>.words)
    if (w.value == dimension) return w.word;
  return "sustainability";
}

base::json::Value deliberation_value(const records::DeliberationRef& ref) {
  base::json::Object out;
  out.set("artifact_type", ref.artifact_type);
  out.set("artifact_id", ref.artifact_id);
  return out;
}

}  // namespace

base::json::Value goal_value(const records::Goal& goal) {
  base::json::Object scope;
  scope.set("kind", scope_word(goal.scope.kind));
  // Other scopes omit the member altogether, even if cohort_id holds text.
  if (goal.scope.kind == records::GoalScope::Kind::cohort) scope.set("cohort_id", goal.scope.cohort_id);
  base::json::Object alignment;
  alignment.set("dimension", dimension_word(goal.meta_goal_alignment.dimension));
  alignment.set("rationale", goal.meta_goal_alignment.rationale);
  // Left out when absent, not written as null; `retired_at` below follows the same rule.
  if (goal.meta_goal_alignment.deliberation_ref) {
    alignment.set("deliberation_ref", deliberation_value(*goal.meta_goal_alignment.deliberation_ref));
  }
  base::json::Object out;
  out.set("goal_id", goal.goal_id);
  out.set("declared_by_key_id", goal.declared_by_key_id);
  // Fraction digits appear as the nanoseconds need, with no cut to milliseconds.
  out.set("declared_at", base::format_rfc3339(goal.declared_at));
  out.set("goal_text", goal.goal_text);
  out.set("scope", std::move(scope));
  out.set("meta_goal_alignment", std::move(alignment));
  if (goal.retired_at) out.set("retired_at", base::format_rfc3339(*goal.retired_at));
  return out;
}

std::string goal_row_hash(const records::Goal& goal) {
  return records::compute_persist_row_hash(goal_value(goal));
}

}  // namespace fenra::codecs
