/*
 * Reads and writes TraceComponent, alone or as a list, by one field table. Input may be a JSON
 * reader, whole text or a parsed value, and output goes onto a caller's string, into a new string
 * or into a JSON value.
 */
#include "fenra/codecs/trace_component.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/held_content.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::TraceComponent;

TraceComponent read_trace_component(json::Reader& reader) {
  return detail::read_record(reader, fields<TraceComponent>);
}

TraceComponent read_trace_component_text(std::string_view text) {
  return detail::read_document(text, fields<TraceComponent>, false);
}

TraceComponent read_trace_component(const json::Value& value) {
  CountedSource source(value, OverlongText::fewer_elements_in_array);
  return detail::read_record(source, fields<TraceComponent>);
}

// One source walks the outer list and the components in it, set up with the same choice of
// over-length text as the reader of a single component.
std::vector<TraceComponent> read_trace_components(const json::Value& value) {
  CountedSource source(value, OverlongText::fewer_elements_in_array);
  return detail::read_kind(source, default_kind<std::vector<TraceComponent>>());
}

void write_trace_component(const TraceComponent& component, std::string& out) {
  detail::write_record(fields<TraceComponent>, component, out);
}

std::string write_trace_component(const TraceComponent& component) {
  std::string out;
  write_trace_component(component, out);
  return out;
}

json::Value trace_component_value(const TraceComponent& component) {
  return detail::record_value(fields<TraceComponent>, component);
}

}  // namespace fenra::codecs
