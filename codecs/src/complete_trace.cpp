/*
 * Reads and writes complete traces as JSON through one field table, from a reader, text, bytes or
 * a parsed value. The value path differs from the others in that it walks a CountedSource.
 */
#include "fenra/codecs/complete_trace.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/held_content.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::CompleteTrace;

CompleteTrace read_complete_trace(json::Reader& reader) {
  return detail::read_record(reader, fields<CompleteTrace>);
}

CompleteTrace read_complete_trace_text(std::string_view text) {
  return detail::read_document(text, fields<CompleteTrace>, false);
}

CompleteTrace read_complete_trace_bytes(std::span<const std::uint8_t> bytes) {
  return read_complete_trace_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The last argument is true here and false in the text reader, so forwarding one to the other
// would change how the input is read.
CompleteTrace read_complete_trace_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<CompleteTrace>, true);
}

CompleteTrace read_complete_trace(const json::Value& value) {
  // The counted source is built by hand with an explicit OverlongText choice, which read_tree has
  // no argument for in its calls elsewhere in the codecs.
  CountedSource source(value, OverlongText::fewer_elements_in_array);
  return detail::read_record(source, fields<CompleteTrace>);
}

void write_complete_trace(const CompleteTrace& trace, std::string& out) {
  detail::write_record(fields<CompleteTrace>, trace, out);
}

std::string write_complete_trace(const CompleteTrace& trace) {
  std::string out;
  write_complete_trace(trace, out);
  return out;
}

json::Value complete_trace_to_value(const CompleteTrace& trace) {
  return detail::record_value(fields<CompleteTrace>, trace);
}

}  // namespace fenra::codecs
