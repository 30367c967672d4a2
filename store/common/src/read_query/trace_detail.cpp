/*
 * Puts a trace's summary, its projected event components and its LLM calls into one TraceDetail,
 * and writes that as JSON.
 */
#include "fenra/store/common/read_query/trace_detail.hpp"

#include <cassert>

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::store::read_query {

TraceDetail assemble_trace_detail(TraceSummary summary,
                                  const std::vector<records::TraceEventRow>& events,
                                  std::vector<records::LlmCallRow> llm_calls) {
  // At least one event is required, because front() supplies the envelope; the caller's event
  // order therefore decides which event that is.
  assert(!events.empty());
  return {std::move(summary), records::project_trace_components(events), std::move(llm_calls),
          records::trace_detail_envelope(events.front())};
}

std::string write_json(const TraceDetail& detail) {
  std::string out;
  codecs::detail::write_record(codecs::fields<TraceDetail>, detail, out);
  return out;
}

}  // namespace fenra::store::read_query
