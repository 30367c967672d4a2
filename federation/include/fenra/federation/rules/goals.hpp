#pragma once

// The rules every store applies to goals, written once so that the three backends store, read,
// compare and list goals alike. A goal is stored once under its id: a second put of the same
// content (the row hash of the goal as first put) succeeds and writes nothing, other content is
// a conflict; the relational stores keep that hash in the row, the memory store beside the goal,
// so a retirement never turns a repeat of the first put into a conflict. The insert and the
// comparison run as one unit on every store, so racing puts of one goal all succeed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/goal.hpp"

namespace fenra::federation::rules {

// The text split at ASCII whitespace (space, tab, line feed, form feed, carriage return), the
// empty pieces dropped and the rest joined with single spaces.
std::string canonicalize_goal_text(std::string_view text);

// A goal id in its stored form: 36 characters, hexadecimal digits in groups of 8, 4, 4, 4 and 12
// joined by hyphens, written in lower case. Anything else is invalid_argument "goal_id {id} is
// not a UUID" (the id as given), refused before any store work.
std::string goal_id_text(std::string_view goal_id);

// "single_declarer", "cohort", "federation"; the seven dimension words.
std::string_view goal_scope_word(records::GoalScope::Kind kind) noexcept;
std::string_view goal_dimension_word(records::MetaGoalDimension dimension) noexcept;

// The columns of a stored row read back; each failure is the backend error "{label}{reason}":
// "unknown scope_kind: {word}", a cohort row without its id, "unknown meta_dimension: {word}", a
// deliberation that does not read. A cohort id on a scope of another kind is ignored; null or
// empty deliberation text is no reference. The SQLite rows word the two structural failures
// as below; the PostgreSQL rows pass kPostgresGoalRowTexts.
struct GoalRowTexts {
  std::string_view cohort_without_id;  // the whole reason
  std::string_view deliberation;       // followed by the reader's text
};
inline constexpr GoalRowTexts kSqliteGoalRowTexts{
    "scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)", "meta_deliberation: "};
inline constexpr GoalRowTexts kPostgresGoalRowTexts{
    "scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)", "deliberation_ref decode: "};

records::GoalScope stored_goal_scope(std::string_view kind,
                                     const std::optional<std::string>& cohort_id,
                                     std::string_view label,
                                     const GoalRowTexts& texts = kSqliteGoalRowTexts);
records::MetaGoalDimension stored_goal_dimension(std::string_view word, std::string_view label);
std::optional<records::DeliberationRef> stored_deliberation_ref(
    const std::optional<std::string>& text, std::string_view label,
    const GoalRowTexts& texts = kSqliteGoalRowTexts);

// The deliberation column's value: the compact JSON object, or none.
std::optional<std::string> deliberation_column(const records::Goal& goal);

// conflict "goal_id {goal_id} already exists with different content".
records::FederationError goal_conflict(std::string_view goal_id);
// invalid_argument "goal_id {goal_id} does not exist".
records::FederationError goal_missing(std::string_view goal_id);

// The listing's filter over a goal: live unless `include_retired`, then each given field equal
// (the scope word compared verbatim; a cohort id matches only a cohort scope with that id).
bool goal_listed(const records::Goal& goal, const records::GoalsFilter& filter);
// Ascending by declared_at, ties by goal_id (its lower-case text orders as its bytes).
void sort_goals(std::vector<records::Goal>& goals);

}  // namespace fenra::federation::rules
