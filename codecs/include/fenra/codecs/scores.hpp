#pragma once

// The JSON forms of the score answers. A page always writes `next_cursor`, null for none. A
// verdict leaves `witness_diversity`, `age_of_head` and `trace` out when none and reads them
// missing or null; in the array form the first two keep their places and the array may end
// after `policy_applied`.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/local_attestation.hpp"
#include "fenra/codecs/time_span.hpp"
#include "fenra/codecs/verdicts.hpp"
#include "fenra/records/scores.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::ScoresPage> = table<records::ScoresPage>(
    "ScoresPage", required("items", &records::ScoresPage::items),
    in_array_required(optional_null("next_cursor", &records::ScoresPage::next_cursor)));

template <>
inline constexpr auto fields<records::ComposedVerdict> = table<records::ComposedVerdict>(
    "ComposedVerdict", required("band", &records::ComposedVerdict::band),
    required("contributor_count", &records::ComposedVerdict::contributor_count),
    optional_omitted("witness_diversity", &records::ComposedVerdict::witness_diversity),
    required("open_contradictions", &records::ComposedVerdict::open_contradictions),
    optional_omitted("age_of_head", &records::ComposedVerdict::age_of_head, kTimeSpan),
    required("policy_applied", &records::ComposedVerdict::policy_applied),
    optional_omitted("trace", &records::ComposedVerdict::trace));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::ScoresPage read_scores_page(base::json::Reader& reader);
records::ScoresPage read_scores_page_bytes(std::string_view bytes);
records::ScoresPage read_scores_page(const base::json::Value& value);
void write_scores_page(const records::ScoresPage& record, std::string& out);
std::string write_scores_page(const records::ScoresPage& record);
base::json::Value scores_page_value(const records::ScoresPage& record);

records::ComposedVerdict read_composed_verdict(base::json::Reader& reader);
records::ComposedVerdict read_composed_verdict_bytes(std::string_view bytes);
records::ComposedVerdict read_composed_verdict(const base::json::Value& value);
void write_composed_verdict(const records::ComposedVerdict& record, std::string& out);
std::string write_composed_verdict(const records::ComposedVerdict& record);
base::json::Value composed_verdict_value(const records::ComposedVerdict& record);
}  // namespace fenra::codecs
