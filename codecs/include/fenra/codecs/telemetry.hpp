/*
 * Maps metric observations, queries over them and their consolidation to and from JSON. Constexpr
 * tables pair each JSON key with a record member and say whether that key may be absent; the
 * functions declared below them are the way in and out. A filter and a cursor are read to ask for
 * observations, and a page of observations goes out with the cursor for the next one. A
 * consolidation request is read, its outcome is written, and summaries travel both ways. The
 * tables are constants, so calls share no mutable state.
 */
#pragma once

// The telemetry records' JSON forms. Readers take one JSON document (blanks around it allowed),
// ignore members of other names and refuse a repeated member; the filter and the consolidation
// request also read as arrays of their values in declaration order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/telemetry.hpp"

namespace fenra::codecs {

// Each word is paired with its enumerator by name, so reordering the enumeration leaves the JSON
// alone, while changing a word makes text written earlier unreadable.
template <>
inline constexpr auto enum_words<records::ConsolidationLevel> =
    word_table<records::ConsolidationLevel>("ConsolidationLevel", EnumForm::bare,
                                            {{records::ConsolidationLevel::basic, "basic"},
                                             {records::ConsolidationLevel::daily, "daily"},
                                             {records::ConsolidationLevel::weekly, "weekly"},
                                             {records::ConsolidationLevel::monthly, "monthly"}});

// Absent optionals differ when written: `labels` stays as null, whereas `metric_id` and
// `expires_at` vanish from the object.
template <>
inline constexpr auto fields<records::MetricObservation> = table<records::MetricObservation>(
    "MetricObservation", optional_omitted("metric_id", &records::MetricObservation::metric_id),
    required("metric_name", &records::MetricObservation::metric_name),
    required("tenant_id", &records::MetricObservation::tenant_id),
    required("value", &records::MetricObservation::value),
    optional_null("labels", &records::MetricObservation::labels),
    required("observed_at", &records::MetricObservation::observed_at),
    optional_omitted("expires_at", &records::MetricObservation::expires_at));

// The entry order is part of the format, since the array form matches values by position. Only
// `tenant_id` must be present, and unknown names are skipped, so a misspelt `observed_after`
// raises no error and simply leaves that bound unset.
template <>
inline constexpr auto fields<records::MetricFilter> = table<records::MetricFilter>(
    "MetricFilter", required("tenant_id", &records::MetricFilter::tenant_id),
    optional_omitted("metric_name", &records::MetricFilter::metric_name),
    optional_omitted("observed_after", &records::MetricFilter::observed_after),
    optional_omitted("observed_before", &records::MetricFilter::observed_before),
    optional_omitted("labels_contains", &records::MetricFilter::labels_contains));

// All three members are required, so a cursor missing its `version` is refused instead of being
// taken as some default version.
template <>
inline constexpr auto fields<records::MetricCursor> = table<records::MetricCursor>(
    "MetricCursor", required("version", &records::MetricCursor::version),
    required("last_ts", &records::MetricCursor::last_ts),
    required("last_id", &records::MetricCursor::last_id));

// New members belong at the end, because inserting one shifts every later value of the array form.
// A request without `level` still reads and takes the default.
template <>
inline constexpr auto fields<records::ConsolidationRequest> = table<records::ConsolidationRequest>(
    "ConsolidationRequest", required("tenant_id", &records::ConsolidationRequest::tenant_id),
    required("period_start", &records::ConsolidationRequest::period_start),
    required("period_end", &records::ConsolidationRequest::period_end),
    required("locked_by", &records::ConsolidationRequest::locked_by),
    defaulted("level", &records::ConsolidationRequest::level));

// The level's key here is `consolidation_level`, but `level` in the request. A summary carrying
// `level` reads without error, yet that member is ignored and the default level is used.
template <>
inline constexpr auto fields<records::MetricSummary> = table<records::MetricSummary>(
    "MetricSummary", required("metric_name", &records::MetricSummary::metric_name),
    required("tenant_id", &records::MetricSummary::tenant_id),
    required("period_start", &records::MetricSummary::period_start),
    required("period_end", &records::MetricSummary::period_end),
    required("sum", &records::MetricSummary::sum), required("min", &records::MetricSummary::min),
    required("max", &records::MetricSummary::max), required("avg", &records::MetricSummary::avg),
    required("count", &records::MetricSummary::count),
    required("unique_label_combinations", &records::MetricSummary::unique_label_combinations),
    defaulted("consolidation_level", &records::MetricSummary::consolidation_level));

// Each throws json::ParseError with the reader's text.
records::MetricObservation read_metric_observation_text(std::string_view text);
// A JSON array of observations, each in either form; only whitespace may follow it.
std::vector<records::MetricObservation> read_metric_observation_list_text(std::string_view text);
records::MetricFilter read_metric_filter_text(std::string_view text);
// Accepts the text of a page's `next_cursor` object as it was written.
records::MetricCursor read_metric_cursor_text(std::string_view text);
records::ConsolidationRequest read_consolidation_request_text(std::string_view text);
records::MetricSummary read_metric_summary_text(std::string_view text);
// For a summary already held as a parsed tree, which spares writing it out and parsing it again.
records::MetricSummary read_metric_summary_value(const base::json::Value& value);

// {"items":[...], "next_cursor":{version,last_ts,last_id}} (the cursor only when given).
std::string write_metric_list_page(const std::vector<records::MetricObservation>& items,
                                   const std::optional<records::MetricCursor>& next_cursor);
// The outcome has no field table or reader here; it is only written.
std::string write_consolidation_outcome(const records::ConsolidationOutcome& outcome);
// Compact, members in declared order; a non-finite double as null.
std::string write_metric_summary(const records::MetricSummary& summary);
// Being noexcept, it cannot report a value outside the enumeration by throwing.
std::string_view level_word(records::ConsolidationLevel level) noexcept;

}  // namespace fenra::codecs
