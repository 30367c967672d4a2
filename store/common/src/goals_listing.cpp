/*
 * Builds the SQL text and bound values for listing goals, turning each filter that is set into one
 * condition.
 */
#include "fenra/store/common/goals_listing.hpp"

#include <utility>

#include "fenra/federation/rules/goals.hpp"

namespace fenra::store {

GoalsListing goals_listing(const records::GoalsFilter& filter, std::string_view select,
                           char marker) {
  GoalsListing out;
  std::vector<std::string> clauses;
  if (!filter.include_retired) clauses.emplace_back("retired_at IS NULL");
  // The value is pushed before the number is taken, so numbering starts at 1 and follows values:
  // with marker '$' the first reads "declared_by_key_id = $1". The retired_at condition binds
  // nothing and uses no number.
  auto add = [&](std::string_view column, std::string value) {
    out.values.push_back(std::move(value));
    clauses.push_back(std::string(column) + " = " + marker + std::to_string(out.values.size()));
  };
  if (filter.declared_by_key_id) add("declared_by_key_id", *filter.declared_by_key_id);
  if (filter.m1_dimension) {
    add("meta_dimension",
        std::string(federation::rules::goal_dimension_word(*filter.m1_dimension)));
  }
  if (filter.scope_kind) add("scope_kind", *filter.scope_kind);
  if (filter.cohort_id) add("scope_cohort_id", *filter.cohort_id);
  out.sql = std::string(select);
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    // "WHERE " has no leading space, so select must end in whitespace.
    out.sql += (i == 0 ? "WHERE " : " AND ") + clauses[i];
  }
  out.sql += " ORDER BY declared_at, goal_id";
  return out;
}

}  // namespace fenra::store
