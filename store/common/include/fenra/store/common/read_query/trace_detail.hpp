#pragma once

// One trace reconstructed for the read API, shared by the SQLite and PostgreSQL reads: the
// trace's summary as the caller may see it, one component per stored event row (ascending ts),
// every LLM call of the trace (ascending ts) and the earliest row's signing envelope. A plain
// value owned by the read that builds it.

#include <string>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/llm_call_row.hpp"
#include "fenra/codecs/trace_detail.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/records/trace_detail.hpp"
#include "fenra/store/common/read_query/pages.hpp"

namespace fenra::store::read_query {

struct TraceDetail {
  TraceSummary summary;
  std::vector<records::TraceDetailComponent> components;
  std::vector<records::LlmCallRow> llm_calls;
  records::TraceDetailEnvelope envelope;
};

// The detail of a trace from its summary, its event rows (earliest first; not empty) and its
// LLM calls: the rows projected to components, the envelope from the first row.
TraceDetail assemble_trace_detail(TraceSummary summary,
                                  const std::vector<records::TraceEventRow>& events,
                                  std::vector<records::LlmCallRow> llm_calls);

// Compact JSON: summary, components, llm_calls, envelope; every member always present.
std::string write_json(const TraceDetail& detail);

}  // namespace fenra::store::read_query

namespace fenra::codecs {

template <>
inline constexpr auto fields<store::read_query::TraceDetail> =
    table<store::read_query::TraceDetail>(
        "TraceDetail", required("summary", &store::read_query::TraceDetail::summary),
        required("components", &store::read_query::TraceDetail::components),
        required("llm_calls", &store::read_query::TraceDetail::llm_calls),
        required("envelope", &store::read_query::TraceDetail::envelope));

}  // namespace fenra::codecs
