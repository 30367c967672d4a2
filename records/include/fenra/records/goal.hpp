#pragma once

// A goal a key declares in the federation directory: its text, whose goal it is, and which
// meta-goal it serves and why. A goal carries no row hash of its own; the store keeps it beside
// the row.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// Declaration order is the order of the words: "sustainability", "adaptivity", "coherence",
// "plurality", "flourishing", "justice", "wonder".
enum class MetaGoalDimension : std::uint8_t {
  sustainability,
  adaptivity,
  coherence,
  plurality,
  flourishing,
  justice,
  wonder,
};

// The deliberation artifact that grounds an alignment.
struct DeliberationRef {
  std::string artifact_type;
  std::string artifact_id;

  bool operator==(const DeliberationRef&) const = default;
};

struct MetaGoalAlignment {
  MetaGoalDimension dimension = MetaGoalDimension::sustainability;
  std::string rationale;
  std::optional<DeliberationRef> deliberation_ref;

  bool operator==(const MetaGoalAlignment&) const = default;
};

// Whose goal it is. `cohort_id` belongs to the `cohort` kind only and is empty otherwise.
struct GoalScope {
  enum class Kind : std::uint8_t { single_declarer, cohort, federation };
  Kind kind = Kind::single_declarer;
  std::string cohort_id;

  bool operator==(const GoalScope&) const = default;
};

struct Goal {
  std::string goal_id;  // a UUID, 36 characters, lower-case and hyphenated
  std::string declared_by_key_id;
  base::Instant declared_at;
  std::string goal_text;
  GoalScope scope;
  MetaGoalAlignment meta_goal_alignment;
  std::optional<base::Instant> retired_at;  // none while the goal is live

  bool operator==(const Goal&) const = default;
};

struct GoalsFilter {
  std::optional<std::string> declared_by_key_id;
  std::optional<MetaGoalDimension> m1_dimension;
  std::optional<std::string> scope_kind;  // compared verbatim with the stored scope kind
  std::optional<std::string> cohort_id;
  bool include_retired = false;

  bool operator==(const GoalsFilter&) const = default;
};

// The listing's filter as a caller writes it: the dimension still a word, checked after reading.
struct GoalsFilterWire {
  std::optional<std::string> declared_by_key_id;
  std::optional<std::string> m1_dimension;
  std::optional<std::string> scope_kind;
  std::optional<std::string> cohort_id;
  bool include_retired = false;

  bool operator==(const GoalsFilterWire&) const = default;
};

}  // namespace fenra::records
