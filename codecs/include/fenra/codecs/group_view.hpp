#pragma once

// JSON forms of the cohort layer's group views. A rostered cohort is its bare lower-case word.
// `GroupRef` members in table order, its optional members left out when absent. `GroupVersion`
// members in table order: `authorization` written as null when absent, `superseded_at` left out.

#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/group_ref.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::RosteredCohort> =
    word_table<records::RosteredCohort>("RosteredCohort", EnumForm::bare,
                                        {{records::RosteredCohort::self, "self"},
                                         {records::RosteredCohort::family, "family"},
                                         {records::RosteredCohort::community, "community"},
                                         {records::RosteredCohort::affiliations, "affiliations"}});

template <>
inline constexpr auto fields<records::GroupRef> = table<records::GroupRef>(
    "GroupRef", required("cohort", &records::GroupRef::cohort),
    required("group_key_id", &records::GroupRef::group_key_id),
    optional_omitted("name", &records::GroupRef::name),
    optional_omitted("consensus_protocol", &records::GroupRef::consensus_protocol),
    optional_omitted("founded_at", &records::GroupRef::founded_at));

template <>
inline constexpr auto fields<records::GroupVersion> = table<records::GroupVersion>(
    "GroupVersion", required("cohort", &records::GroupVersion::cohort),
    required("group_key_id", &records::GroupVersion::group_key_id),
    required("version", &records::GroupVersion::version),
    required("snapshot", &records::GroupVersion::snapshot),
    optional_null("authorization", &records::GroupVersion::authorization),
    optional_omitted("superseded_at", &records::GroupVersion::superseded_at),
    required("is_current", &records::GroupVersion::is_current));

// Whole-document reads; throw json::ParseError.
records::GroupRef read_group_ref_text(std::string_view text);
records::GroupVersion read_group_version_text(std::string_view text);

void write_group_ref(const records::GroupRef& group, std::string& out);
void write_group_version(const records::GroupVersion& version, std::string& out);
base::json::Value group_ref_value(const records::GroupRef& group);
base::json::Value group_version_value(const records::GroupVersion& version);

}  // namespace fenra::codecs
