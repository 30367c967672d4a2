// The JSON readers of the lens listing filters and cursors, walked from their field tables
// (trace_reads.hpp).

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/trace/trace_reads.hpp"

namespace fenra::engine::trace {

rq::TraceFilter read_trace_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<rq::TraceFilter>, false);
}

rq::TraceCursor read_trace_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<rq::TraceCursor>, false);
}

LlmCallFilter read_llm_call_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<LlmCallFilter>, false);
}

LlmCallCursor read_llm_call_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<LlmCallCursor>, false);
}

rq::TaskFilter read_task_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<rq::TaskFilter>, false);
}

rq::TaskCursor read_task_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<rq::TaskCursor>, false);
}

}  // namespace fenra::engine::trace
