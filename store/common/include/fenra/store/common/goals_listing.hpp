#pragma once

// The goal listing's statement, built alike by the relational stores: fixed condition texts in
// a fixed order (retired rows left out unless asked for, then declarer, dimension, scope kind
// and cohort, each where the filter names one), their values bound, never spliced in.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/goal.hpp"

namespace fenra::store {

struct GoalsListing {
  std::string sql;
  std::vector<std::string> values;  // bound to placeholders 1, 2, ... in order
};

// `select` is the SELECT ... FROM text the conditions follow (ending in a space); `marker` the
// backend's placeholder sign ('$' or '?'). Rows come in (declared_at, goal_id) order.
GoalsListing goals_listing(const records::GoalsFilter& filter, std::string_view select,
                           char marker);

}  // namespace fenra::store
