#pragma once

// The JSON forms of the trace read filters, shared by the lens reads and the analytics: members
// in the readers' declared order (the order a positional array form follows).

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<store::read_query::TimeWindow> = table<store::read_query::TimeWindow>(
    "TimeWindow", required("since", &store::read_query::TimeWindow::since),
    required("until", &store::read_query::TimeWindow::until));

template <>
inline constexpr auto fields<store::read_query::TraceFilter> =
    table<store::read_query::TraceFilter>(
        "TraceFilter",
        optional_null("time_window", &store::read_query::TraceFilter::time_window),
        optional_null("admitted_window", &store::read_query::TraceFilter::admitted_window),
        optional_null("agent_id_hash", &store::read_query::TraceFilter::agent_id_hash),
        optional_null("agent_name", &store::read_query::TraceFilter::agent_name),
        optional_null("deployment_domain", &store::read_query::TraceFilter::deployment_domain),
        optional_null("deployment_type", &store::read_query::TraceFilter::deployment_type),
        optional_null("trace_level", &store::read_query::TraceFilter::trace_level),
        optional_null("signature_verified", &store::read_query::TraceFilter::signature_verified),
        optional_null("schema_version", &store::read_query::TraceFilter::schema_version),
        optional_null("cognitive_state", &store::read_query::TraceFilter::cognitive_state));

}  // namespace fenra::codecs
