#pragma once

// The goal listing's filter as callers send it: every member optional, `include_retired` false
// when absent; `m1_dimension` a meta-goal dimension word. The goal's own value form, the one its
// row hash covers: members in declaration order, `scope` with `kind` first, nothing written as
// null (an absent `retired_at` or `deliberation_ref` is left out), instants in UTC with "Z".

#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

#include "fenra/codecs/codec.hpp"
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
inline constexpr auto fields<records::DeliberationRef> = table<records::DeliberationRef>(
    "DeliberationRef", required("artifact_type", &records::DeliberationRef::artifact_type),
    required("artifact_id", &records::DeliberationRef::artifact_id));

// Throws json::ParseError.
records::GoalsFilter read_goals_filter_text(std::string_view text);
// The stored deliberation column, a whole text. Throws json::ParseError.
records::DeliberationRef read_deliberation_ref_text(std::string_view text);

base::json::Value goal_value(const records::Goal& goal);
// The compact text of the deliberation reference: {"artifact_type":...,"artifact_id":...}.
std::string write_deliberation_ref(const records::DeliberationRef& ref);

}  // namespace fenra::codecs
