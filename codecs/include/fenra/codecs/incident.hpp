/*
 * Describes an incident's JSON as constant tables instead of code per member. The field table
 * pairs each JSON name with a pointer to the struct member that holds it, and the two word tables
 * give the severity and state members their spellings. All three are template specialisations, so
 * a source that reads or writes incidents must include this header before it first uses them.
 * Reading and writing start from the two functions at the end.
 */
#pragma once

// The JSON form of an incident: twenty-four members in declaration order, read from an object
// or an array that may stop after `occurrences` (the eleven forensic members then absent).
// Severities and states are words, also read from a one-member object {"word": null}.

#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/incident.hpp"

namespace fenra::codecs {

// Two scales share this table: info to critical, and low to high. Their order is not a ranking,
// since "low" stands after "critical", so a place in the list cannot be used to compare
// severities.
template <>
inline constexpr auto enum_words<records::IncidentSeverity> =
    word_table<records::IncidentSeverity>("IncidentSeverity", EnumForm::external,
                                          {{records::IncidentSeverity::Info, "info"},
                                           {records::IncidentSeverity::Warning, "warning"},
                                           {records::IncidentSeverity::Error, "error"},
                                           {records::IncidentSeverity::Critical, "critical"},
                                           {records::IncidentSeverity::Low, "low"},
                                           {records::IncidentSeverity::Medium, "medium"},
                                           {records::IncidentSeverity::High, "high"}});

// Renaming an enumerator leaves the JSON as it was, but changing a word makes texts already
// written with it unreadable. Nothing here ties a state to other members: "resolved" without
// `resolved_at` still fits the field table.
template <>
inline constexpr auto enum_words<records::IncidentState> =
    word_table<records::IncidentState>("IncidentState", EnumForm::external,
                                       {{records::IncidentState::Open, "open"},
                                        {records::IncidentState::Investigating, "investigating"},
                                        {records::IncidentState::Resolved, "resolved"},
                                        {records::IncidentState::Closed, "closed"},
                                        {records::IncidentState::Recurring, "recurring"}});

// The array form finds members by place, so `description`, `resolved_at` and `resolution_notes`,
// which an object may leave out, must hold their places there, with null for none. An array
// without its sixth element would offer `correlation_keys` as the description. The shortest array
// thus has 13 elements and the longest 24. A member inserted in the middle would shift the ones
// after it and break arrays in the present order.
template <>
inline constexpr auto fields<records::Incident> = table<records::Incident>(
    "Incident", required("incident_id", &records::Incident::incident_id),
    required("tenant_id", &records::Incident::tenant_id),
    required("severity", &records::Incident::severity),
    required("category", &records::Incident::category),
    required("title", &records::Incident::title),
    in_array_required(optional_omitted("description", &records::Incident::description)),
    required("correlation_keys", &records::Incident::correlation_keys),
    required("state", &records::Incident::state),
    required("first_seen_at", &records::Incident::first_seen_at),
    required("last_seen_at", &records::Incident::last_seen_at),
    in_array_required(optional_omitted("resolved_at", &records::Incident::resolved_at)),
    in_array_required(optional_omitted("resolution_notes", &records::Incident::resolution_notes)),
    required("occurrences", &records::Incident::occurrences),
    optional_omitted("incident_type", &records::Incident::incident_type),
    optional_omitted("source_component", &records::Incident::source_component),
    optional_omitted("handler_name", &records::Incident::handler_name),
    optional_omitted("exception_type", &records::Incident::exception_type),
    optional_omitted("stack_trace", &records::Incident::stack_trace),
    optional_omitted("filename", &records::Incident::filename),
    optional_omitted("line_number", &records::Incident::line_number),
    optional_omitted("function_name", &records::Incident::function_name),
    optional_omitted("impact", &records::Incident::impact),
    optional_omitted("urgency", &records::Incident::urgency),
    optional_omitted("detection_method", &records::Incident::detection_method));

// Throws json::ParseError; the whole text is one incident, only white space after it.
records::Incident read_incident(std::string_view text);
// Optional members that are none are left out, so an incident with none of them set is written
// with ten members.
std::string write_incident(const records::Incident& incident);

}  // namespace fenra::codecs
