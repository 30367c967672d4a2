#pragma once

// The goal listing's filter as callers send it: every member optional, `include_retired` false
// when absent; `m1_dimension` a meta-goal dimension word.

#include <string_view>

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

// Throws json::ParseError.
records::GoalsFilter read_goals_filter_text(std::string_view text);

}  // namespace fenra::codecs
