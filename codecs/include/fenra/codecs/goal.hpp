#pragma once

// The goal listing's filter as callers send it: every member optional, `include_retired` false
// when absent; `m1_dimension` a meta-goal dimension word. The goal's own value form, the one its
// row hash covers: members in declaration order, `scope` with `kind` first, nothing written as
// null (an absent `retired_at` or `deliberation_ref` is left out), instants in UTC with "Z".

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/extra_kinds.hpp"
#include "fenra/codecs/kinded.hpp"
#include "fenra/records/goal.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::MetaGoalDimension> =
    word_table<records::MetaGoalDimension>(
        "MetaGoalDimension", EnumForm::external,
        {{records::MetaGoalDimension::sustainability, "sustainability"},
         {records::MetaGoalDimension::adaptivity, "adaptivity"},
         {records::MetaGoalDimension::coherence, "coherence"},
         {records::MetaGoalDimension::plurality, "plurality"},
         {records::MetaGoalDimension::flourishing, "flourishing"},
         {records::MetaGoalDimension::justice, "justice"},
         {records::MetaGoalDimension::wonder, "wonder"}});

template <>
inline constexpr auto fields<records::GoalsFilter> = table<records::GoalsFilter>(
    "GoalsFilter",
    optional_omitted("declared_by_key_id", &records::GoalsFilter::declared_by_key_id),
    optional_omitted("m1_dimension", &records::GoalsFilter::m1_dimension),
    optional_omitted("scope_kind", &records::GoalsFilter::scope_kind),
    optional_omitted("cohort_id", &records::GoalsFilter::cohort_id),
    defaulted("include_retired", &records::GoalsFilter::include_retired));

template <>
inline constexpr auto fields<records::GoalsFilterWire> = table<records::GoalsFilterWire>(
    "GoalsFilterWire",
    optional_omitted("declared_by_key_id", &records::GoalsFilterWire::declared_by_key_id),
    optional_omitted("m1_dimension", &records::GoalsFilterWire::m1_dimension),
    optional_omitted("scope_kind", &records::GoalsFilterWire::scope_kind),
    optional_omitted("cohort_id", &records::GoalsFilterWire::cohort_id),
    defaulted("include_retired", &records::GoalsFilterWire::include_retired));

template <>
inline constexpr auto fields<records::DeliberationRef> = table<records::DeliberationRef>(
    "DeliberationRef", required("artifact_type", &records::DeliberationRef::artifact_type),
    required("artifact_id", &records::DeliberationRef::artifact_id));

namespace goal_tables {
using records::GoalScope;
inline constexpr auto kSingleDeclarer = table<GoalScope>("variant GoalScope::SingleDeclarer");
inline constexpr auto kCohort =
    table<GoalScope>("variant GoalScope::Cohort", required("cohort_id", &GoalScope::cohort_id));
inline constexpr auto kFederation = table<GoalScope>("variant GoalScope::Federation");
}  // namespace goal_tables

// Tagged by `kind` anywhere among the members; members a variant does not name are ignored.
inline constexpr auto kGoalScopeForm = kinded<records::GoalScope>(
    "GoalScope", EnumForm::internal, "kind", &records::GoalScope::kind,
    kind_variant(records::GoalScope::Kind::single_declarer, "single_declarer",
                 goal_tables::kSingleDeclarer),
    kind_variant(records::GoalScope::Kind::cohort, "cohort", goal_tables::kCohort),
    kind_variant(records::GoalScope::Kind::federation, "federation", goal_tables::kFederation));

template <>
inline constexpr auto fields<records::MetaGoalAlignment> = table<records::MetaGoalAlignment>(
    "MetaGoalAlignment", required("dimension", &records::MetaGoalAlignment::dimension),
    required("rationale", &records::MetaGoalAlignment::rationale),
    optional_omitted("deliberation_ref", &records::MetaGoalAlignment::deliberation_ref));

// `goal_id` in any UUID text form, held hyphenated in lower case.
template <>
inline constexpr auto fields<records::Goal> = table<records::Goal>(
    "Goal", required("goal_id", &records::Goal::goal_id, UuidText{}),
    required("declared_by_key_id", &records::Goal::declared_by_key_id),
    required("declared_at", &records::Goal::declared_at),
    required("goal_text", &records::Goal::goal_text),
    required("scope", &records::Goal::scope, kGoalScopeForm),
    required("meta_goal_alignment", &records::Goal::meta_goal_alignment),
    optional_omitted("retired_at", &records::Goal::retired_at));

// A whole Goal text. Throws json::ParseError.
records::Goal read_goal_text(std::string_view text);
// Compact text, members in declaration order, absent optionals left out.
std::string write_goal(const records::Goal& goal);
std::string write_goals(const std::vector<records::Goal>& goals);

// Throws json::ParseError.
records::GoalsFilter read_goals_filter_text(std::string_view text);
records::GoalsFilterWire read_goals_filter_wire_text(std::string_view text);
// The stored deliberation column, a whole text. Throws json::ParseError.
records::DeliberationRef read_deliberation_ref_text(std::string_view text);

base::json::Value goal_value(const records::Goal& goal);
// The compact text of the deliberation reference: {"artifact_type":...,"artifact_id":...}.
std::string write_deliberation_ref(const records::DeliberationRef& ref);

}  // namespace fenra::codecs
