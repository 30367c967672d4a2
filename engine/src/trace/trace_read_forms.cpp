// The JSON readers of the lens listing filters and cursors, walked from their field tables
// (trace_reads.hpp).

#include <string>
#include <type_traits>

#include "fenra/base/json/reader.hpp"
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

// The positional form of the task filter holds all five values, optional ones as null: an
// array of any other length is refused with the record's length message.
rq::TaskFilter read_task_filter(std::string_view text) {
  constexpr const auto& table = codecs::fields<rq::TaskFilter>;
  base::json::Reader probe(text);
  if (probe.peek() == base::json::Token::Array) {
    probe.begin_array();
    std::size_t count = 0;
    while (probe.next_element()) {
      probe.skip_value();
      ++count;
    }
    if (count != std::remove_cvref_t<decltype(table)>::size) {
      throw probe.error("invalid length " + std::to_string(count) + ", expected " +
                        codecs::detail::struct_length_expected(
                            table.name, std::remove_cvref_t<decltype(table)>::size));
    }
  }
  return codecs::detail::read_document(text, table, false);
}

rq::TaskCursor read_task_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<rq::TaskCursor>, false);
}

}  // namespace fenra::engine::trace
