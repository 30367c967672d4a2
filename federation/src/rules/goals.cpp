/*
 * Normalizes goal texts and ids, converts goals' stored columns to record values, and settles
 * which goals a listing shows and in what order. A stored value that cannot be read becomes a
 * backend error opening with the caller's label, while a badly formed goal id is an invalid
 * argument. The words for scopes and dimensions serve both directions: reading matches stored text
 * against them, and the listing filter compares scopes by word.
 */
#include "fenra/federation/rules/goals.hpp"

#include <algorithm>
#include <tuple>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/goal.hpp"

namespace fenra::federation::rules {

namespace {

using records::FederationError;
using records::MetaGoalDimension;

// `stored_goal_dimension` finds a word by walking this list, so a dimension left out here would be
// refused as unknown even if `goal_dimension_word` has a word for it.
constexpr MetaGoalDimension kDimensions[] = {
    MetaGoalDimension::sustainability, MetaGoalDimension::adaptivity,
    MetaGoalDimension::coherence,      MetaGoalDimension::plurality,
    MetaGoalDimension::flourishing,    MetaGoalDimension::justice,
    MetaGoalDimension::wonder,
};

// These five characters separate words; vertical tab and non-ASCII spaces count as part of a word.
bool ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Trims both ends and joins the words with single spaces: ` a \t b ` becomes `a b`, and a text of
// nothing but spaces becomes empty. Letter case is left alone.
std::string canonicalize_goal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !ascii_space(text[i])) ++i;
    // Trailing spaces lead to one last pass that finds no word; without this test it would append
    // a space at the end.
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Requires the 8-4-4-4-12 layout, 36 characters in all, and returns it in lowercase, so two
// spellings of one id compare equal. Version and variant digits are not examined.
std::string goal_id_text(std::string_view goal_id) {
  bool ok = goal_id.size() == 36;
  // `ok` is part of the loop condition, so a wrong length skips the loop and the first bad
  // character ends it.
  for (std::size_t i = 0; ok && i < goal_id.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    ok = dash_place ? goal_id[i] == '-' : hex_digit(goal_id[i]);
  }
  if (!ok) {
    throw FederationError::invalid_argument("goal_id " + std::string(goal_id) + " is not a UUID");
  }
  std::string out(goal_id);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view goal_scope_word(records::GoalScope::Kind kind) noexcept {
  switch (kind) {
    case records::GoalScope::Kind::single_declarer:
      return "single_declarer";
    case records::GoalScope::Kind::cohort:
      return "cohort";
    case records::GoalScope::Kind::federation:
      return "federation";
  }
  return "single_declarer";
}

std::string_view goal_dimension_word(MetaGoalDimension dimension) noexcept {
  switch (dimension) {
    case MetaGoalDimension::sustainability:
      return "sustainability";
    case MetaGoalDimension::adaptivity:
      return "adaptivity";
    case MetaGoalDimension::coherence:
      return "coherence";
    case MetaGoalDimension::plurality:
      return "plurality";
    case MetaGoalDimension::flourishing:
      return "flourishing";
    case MetaGoalDimension::justice:
      return "justice";
    case MetaGoalDimension::wonder:
      return "wonder";
  }
  return "sustainability";
}

// An id given with a scope other than `cohort` is ignored and the scope's id stays empty. A cohort
// without an id is an error, as is an unknown word; neither falls back to a default.
records::GoalScope stored_goal_scope(std::string_view kind,
                                     const std::optional<std::string>& cohort_id,
                                     std::string_view label, const GoalRowTexts& texts) {
  using Kind = records::GoalScope::Kind;
  if (kind == "single_declarer") return {Kind::single_declarer, {}};
  if (kind == "federation") return {Kind::federation, {}};
  if (kind == "cohort") {
    if (!cohort_id) {
      throw FederationError::backend(std::string(label) + std::string(texts.cohort_without_id));
    }
    return {Kind::cohort, *cohort_id};
  }
  throw FederationError::backend(std::string(label) + "unknown scope_kind: " + std::string(kind));
}

MetaGoalDimension stored_goal_dimension(std::string_view word, std::string_view label) {
  for (MetaGoalDimension dimension : kDimensions) {
    if (goal_dimension_word(dimension) == word) return dimension;
  }
  throw FederationError::backend(std::string(label) + "unknown meta_dimension: " +
                                 std::string(word));
}

std::optional<records::DeliberationRef> stored_deliberation_ref(
    const std::optional<std::string>& text, std::string_view label, const GoalRowTexts& texts) {
  // A missing column and an empty text both mean no deliberation. Anything else must parse as
  // JSON.
  if (!text || text->empty()) return std::nullopt;
  try {
    const base::json::Value value = base::json::parse(*text);
    if (value.is_null()) return std::nullopt;  // a JSON null column: no deliberation
    const base::json::Value* type = value.find("artifact_type");
    const base::json::Value* id = value.find("artifact_id");
    if (type == nullptr || id == nullptr || !type->is_string() || !id->is_string()) {
      // Thrown inside the `try` so that the handler below gives it the same label and wording as
      // the other `base::Error` failures.
      throw base::Error("expected an object with the text members artifact_type and artifact_id");
    }
    return records::DeliberationRef{type->as_string(), id->as_string()};
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(label) + std::string(texts.deliberation) +
                                   error.what());
  }
}

// The writing side of `stored_deliberation_ref`: no reference gives no text, which reads back as
// no reference.
std::optional<std::string> deliberation_column(const records::Goal& goal) {
  if (!goal.meta_goal_alignment.deliberation_ref) return std::nullopt;
  return codecs::write_deliberation_ref(*goal.meta_goal_alignment.deliberation_ref);
}

// Returns the error for the caller to throw, as `goal_missing` does.
FederationError goal_conflict(std::string_view goal_id) {
  return FederationError::conflict("goal_id " + std::string(goal_id) +
                                   " already exists with different content");
}

FederationError goal_missing(std::string_view goal_id) {
  return FederationError::invalid_argument("goal_id " + std::string(goal_id) + " does not exist");
}

// The filters combine with AND, and one that is not set restricts nothing. Retired goals are
// hidden unless `include_retired` asks for them.
bool goal_listed(const records::Goal& goal, const records::GoalsFilter& filter) {
  if (!filter.include_retired && goal.retired_at) return false;
  if (filter.declared_by_key_id && goal.declared_by_key_id != *filter.declared_by_key_id)
    return false;
  if (filter.m1_dimension && goal.meta_goal_alignment.dimension != *filter.m1_dimension)
    return false;
  // The filter holds a word rather than a kind, so an unknown word matches no goal instead of
  // raising an error.
  if (filter.scope_kind && goal_scope_word(goal.scope.kind) != *filter.scope_kind) return false;
  // The kind is tested as well as the id, so a cohort filter leaves out goals of the other scopes.
  if (filter.cohort_id && (goal.scope.kind != records::GoalScope::Kind::cohort ||
                           goal.scope.cohort_id != *filter.cohort_id)) {
    return false;
  }
  return true;
}

void sort_goals(std::vector<records::Goal>& goals) {
  std::sort(goals.begin(), goals.end(), [](const records::Goal& a, const records::Goal& b) {
    // The id breaks ties between equal times. `std::sort` is not stable, so without it goals
    // declared at the same instant could come out in varying order.
    return std::tie(a.declared_at, a.goal_id) < std::tie(b.declared_at, b.goal_id);
  });
}

}  // namespace fenra::federation::rules
