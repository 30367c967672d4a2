/*
 * Maps a correlation row to and from JSON text by means of compile-time tables. Three word tables
 * give the text of each enumeration value, and one field table pairs each member name with its
 * place in the record and says whether it may be absent. The reader and the writer declared at the
 * end take and return whole texts.
 */
#pragma once

// The JSON form of a correlation row: twenty members in declaration order, read from an object
// or an array of all twenty values. The three enumerations are words, also read from a
// one-member object {"word": null}; the defaulted members (status, correlation_type,
// retention_policy) refuse null, the optional ones read null as none.

#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/correlation.hpp"

namespace fenra::codecs {

// The quoted words are the JSON text, so an enumerator can be renamed freely, but changing a word
// makes rows already written with it unreadable.
template <>
inline constexpr auto enum_words<records::CorrelationStatus> =
    word_table<records::CorrelationStatus>("CorrelationStatus", EnumForm::external,
                                           {{records::CorrelationStatus::Pending, "pending"},
                                            {records::CorrelationStatus::Active, "active"},
                                            {records::CorrelationStatus::Completed, "completed"},
                                            {records::CorrelationStatus::Failed, "failed"},
                                            {records::CorrelationStatus::Cancelled, "cancelled"}});

// Tables are chosen by enumeration type, so "trace" here does not clash with the same word in
// another enumeration's table.
template <>
inline constexpr auto enum_words<records::CorrelationType> = word_table<records::CorrelationType>(
    "CorrelationType", EnumForm::external,
    {{records::CorrelationType::ServiceInteraction, "service_interaction"},
     {records::CorrelationType::Metric, "metric"},
     {records::CorrelationType::Trace, "trace"},
     {records::CorrelationType::Log, "log"}});

// Words are spelled out by hand, not derived from the enumerator names, so a new policy needs its
// own entry here.
template <>
inline constexpr auto enum_words<records::CorrelationRetentionPolicy> =
    word_table<records::CorrelationRetentionPolicy>(
        "CorrelationRetentionPolicy", EnumForm::external,
        {{records::CorrelationRetentionPolicy::Raw, "raw"},
         {records::CorrelationRetentionPolicy::Aggregated, "aggregated"},
         {records::CorrelationRetentionPolicy::Summary, "summary"},
         {records::CorrelationRetentionPolicy::RetainedIndefinitely, "retained_indefinitely"}});

// Entry order fixes the positions of the array form: `status` is the seventh value, so moving or
// inserting an entry changes how arrays are read. `in_array_required` wraps the thirteen members
// an object may leave out, because an array has no names to show which value is missing.
template <>
inline constexpr auto fields<records::Correlation> = table<records::Correlation>(
    "Correlation", required("correlation_id", &records::Correlation::correlation_id),
    required("service_type", &records::Correlation::service_type),
    required("handler_name", &records::Correlation::handler_name),
    required("action_type", &records::Correlation::action_type),
    in_array_required(optional_omitted("request_data", &records::Correlation::request_data)),
    in_array_required(optional_omitted("response_data", &records::Correlation::response_data)),
    in_array_required(defaulted("status", &records::Correlation::status)),
    required("created_at", &records::Correlation::created_at),
    required("updated_at", &records::Correlation::updated_at),
    in_array_required(defaulted("correlation_type", &records::Correlation::correlation_type)),
    in_array_required(optional_omitted("timestamp", &records::Correlation::timestamp)),
    in_array_required(optional_omitted("metric_name", &records::Correlation::metric_name)),
    in_array_required(optional_omitted("metric_value", &records::Correlation::metric_value)),
    in_array_required(optional_omitted("log_level", &records::Correlation::log_level)),
    in_array_required(optional_omitted("trace_id", &records::Correlation::trace_id)),
    in_array_required(optional_omitted("span_id", &records::Correlation::span_id)),
    in_array_required(optional_omitted("parent_span_id", &records::Correlation::parent_span_id)),
    in_array_required(optional_omitted("tags", &records::Correlation::tags)),
    in_array_required(defaulted("retention_policy", &records::Correlation::retention_policy)),
    required("agent_occurrence_id", &records::Correlation::agent_occurrence_id));

// Throws json::ParseError; the whole text is one correlation, only white space after it.
records::Correlation read_correlation(std::string_view text);
// Optional members holding none are left out, while the defaulted three are written whatever their
// value. A row with no optional set therefore has ten members: seven required and three defaulted.
// A member read as null is absent when written back.
std::string write_correlation(const records::Correlation& correlation);

}  // namespace fenra::codecs
