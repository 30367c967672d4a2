#pragma once

// The engine's side of the incidents (fenra/store/incidents.hpp holds the store): the JSON
// forms of the transition request, the listing's filter, cursor and page, and the short
// references correlation answers.
//
// Threads: plain values and pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/incident.hpp"
#include "fenra/store/incidents.hpp"

namespace fenra::engine::lens {

using store::incidents::IncidentCursor;
using store::incidents::IncidentFilter;
using store::incidents::IncidentListPage;
using store::incidents::IncidentRef;
using store::incidents::IncidentTransition;

// An object (stray keys skipped, a repeated key refused); only white space after the value.
// Throw base::json::ParseError.
IncidentTransition read_incident_transition(std::string_view text);
IncidentFilter read_incident_filter(std::string_view text);
IncidentCursor read_incident_cursor(std::string_view text);

// {"items":[...],"next_cursor":{...}}, next_cursor left out when none; each incident's absent
// optional members left out.
std::string write_incident_list_page(const IncidentListPage& page);
// A JSON array of {incident_id, severity, category, state, last_seen_at}, [] when empty.
std::string write_incident_refs(const std::vector<IncidentRef>& refs);

}  // namespace fenra::engine::lens

namespace fenra::codecs {

template <>
inline constexpr auto fields<engine::lens::IncidentTransition> =
    table<engine::lens::IncidentTransition>(
        "IncidentTransition",
        required("incident_id", &engine::lens::IncidentTransition::incident_id),
        required("new_state", &engine::lens::IncidentTransition::new_state),
        optional_omitted("resolution_notes", &engine::lens::IncidentTransition::resolution_notes));

template <>
inline constexpr auto fields<engine::lens::IncidentFilter> = table<engine::lens::IncidentFilter>(
    "IncidentFilter", required("tenant_id", &engine::lens::IncidentFilter::tenant_id),
    optional_omitted("state", &engine::lens::IncidentFilter::state),
    optional_omitted("severity", &engine::lens::IncidentFilter::severity),
    optional_omitted("category", &engine::lens::IncidentFilter::category),
    optional_omitted("first_seen_after", &engine::lens::IncidentFilter::first_seen_after),
    optional_omitted("first_seen_before", &engine::lens::IncidentFilter::first_seen_before),
    defaulted("has_correlation_keys", &engine::lens::IncidentFilter::has_correlation_keys));

template <>
inline constexpr auto fields<engine::lens::IncidentCursor> = table<engine::lens::IncidentCursor>(
    "IncidentCursor", required("version", &engine::lens::IncidentCursor::version),
    required("last_ts", &engine::lens::IncidentCursor::last_ts),
    required("last_id", &engine::lens::IncidentCursor::last_id));

template <>
inline constexpr auto fields<engine::lens::IncidentListPage> =
    table<engine::lens::IncidentListPage>(
        "IncidentListPage", defaulted("items", &engine::lens::IncidentListPage::items),
        optional_omitted("next_cursor", &engine::lens::IncidentListPage::next_cursor));

template <>
inline constexpr auto fields<engine::lens::IncidentRef> = table<engine::lens::IncidentRef>(
    "IncidentRef", required("incident_id", &engine::lens::IncidentRef::incident_id),
    required("severity", &engine::lens::IncidentRef::severity),
    required("category", &engine::lens::IncidentRef::category),
    required("state", &engine::lens::IncidentRef::state),
    required("last_seen_at", &engine::lens::IncidentRef::last_seen_at));

}  // namespace fenra::codecs
