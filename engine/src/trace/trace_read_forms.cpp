// The JSON forms of the lens listing filters, cursors and the LLM-call page, walked from their
// field tables (trace_reads.hpp).

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "trace_read_columns.hpp"

namespace fenra::engine::trace {

const std::string& llm_call_select_list() {
  // The row's JSON members are its columns, in the same order.
  static const std::string list = [] {
    std::string out;
    codecs::detail::for_each_field(codecs::fields<records::LlmCallRow>.fields,
                                   [&](const auto& field, std::size_t) {
                                     if (!out.empty()) out += ", ";
                                     out += "lc.";
                                     out += field.key;
                                   });
    return out;
  }();
  return list;
}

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

std::optional<LlmCallCursor> next_llm_call_cursor(const std::vector<records::LlmCallRow>& items,
                                                  std::int64_t limit) {
  if (items.empty() || items.size() != static_cast<std::size_t>(limit)) return std::nullopt;
  const records::LlmCallRow& last = items.back();
  return LlmCallCursor{std::string(rq::kCursorVersion), last.ts, last.trace_id, last.attempt_index};
}

std::string write_json(const LlmCallListPage& page) {
  std::string out;
  try {
    codecs::detail::write_record(codecs::fields<LlmCallListPage>, page, out);
  } catch (const base::Error& error) {
    throw base::Error(std::string("LlmCallListPage encode: ") + error.what());
  }
  return out;
}

}  // namespace fenra::engine::trace
