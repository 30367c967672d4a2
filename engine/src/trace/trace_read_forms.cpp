// The JSON readers of the lens listing filters and cursors, walked from their field tables
// (trace_reads.hpp).

#include <string>
#include <type_traits>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/trace/trace_reads.hpp"

namespace fenra::engine::trace {

namespace {

// A filter whose positional form holds every value, the optional ones as null: an array of any
// other length is refused with the record's length message, naming the count found.
template <typename Table>
typename Table::record_type read_every_position(std::string_view text, const Table& table) {
  base::json::Reader probe(text);
  if (probe.peek() == base::json::Token::Array) {
    probe.begin_array();
    std::size_t count = 0;
    while (probe.next_element()) {
      probe.skip_value();
      ++count;
    }
    if (count != Table::size) {
      throw probe.error("invalid length " + std::to_string(count) + ", expected " +
                        codecs::detail::struct_length_expected(table.name, Table::size));
    }
  }
  return codecs::detail::read_document(text, table, false);
}

}  // namespace

rq::TraceFilter read_trace_filter(std::string_view text) {
  return read_every_position(text, codecs::fields<rq::TraceFilter>);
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
  return read_every_position(text, codecs::fields<rq::TaskFilter>);
}

rq::TaskCursor read_task_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<rq::TaskCursor>, false);
}

}  // namespace fenra::engine::trace
