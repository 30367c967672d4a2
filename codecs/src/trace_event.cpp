/*
 * Converts a TraceLevel to and from JSON text and values. A level is a lone value and not a
 * record, so the functions share a kind, kLevel, where record codecs use a field table.
 */
#include "fenra/codecs/trace_event.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::TraceLevel;

namespace {
constexpr auto kLevel = default_kind<TraceLevel>();
}  // namespace

TraceLevel read_trace_level(json::Reader& reader) { return detail::read_kind(reader, kLevel); }

TraceLevel read_trace_level_text(std::string_view text) {
  json::Reader reader(text);
  TraceLevel level = read_trace_level(reader);
  // Without this call, text left after the level would go unnoticed.
  reader.finish();
  return level;
}

TraceLevel read_trace_level(const json::Value& value) {
  detail::ValueSource source(value);
  return detail::read_kind(source, kLevel);
}

void write_trace_level(TraceLevel level, std::string& out) {
  detail::write_kind(out, kLevel, level);
}

json::Value trace_level_value(TraceLevel level) { return detail::kind_value(kLevel, level); }

}  // namespace fenra::codecs
