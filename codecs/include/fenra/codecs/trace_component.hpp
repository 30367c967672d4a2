#pragma once

// The JSON form of one trace component (an element of a complete trace's `components`).
//
// Words outside the component-type and event-type tables read as "unknown" and "UNKNOWN" and are
// written so: producers add steps faster than readers learn them, and a trace must still read.
// The timestamp keeps its received text, written back byte for byte; `data` must be an object,
// held as a free value (members by key, numbers with their exact text).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/extra_kinds.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/records/trace_component.hpp"

namespace fenra::codecs {

// The kind of a records::TraceTimestamp: a JSON string read by the strict RFC 3339 rules (its
// failure texts are the date parser's own), written as the held text.
struct TraceTime {};

template <typename Src>
records::TraceTimestamp read_kind(Src& src, TraceTime) {
  std::string_view text = src.read_string_view("a string");
  try {
    return records::TraceTimestamp::parse(text);
  } catch (const base::InstantParseError& e) {
    throw src.error(e.what());
  }
}
inline void write_kind(std::string& out, TraceTime, const records::TraceTimestamp& value) {
  base::json::write_string(value.text, out);
}
inline base::json::Value kind_value(TraceTime, const records::TraceTimestamp& value) {
  return base::json::Value(value.text);
}

template <>
inline constexpr auto enum_words<records::ComponentType> = indexed_words<records::ComponentType>(
    "ComponentType", EnumForm::external, records::kComponentTypeWords);

template <>
inline constexpr auto fields<records::TraceComponent> = table<records::TraceComponent>(
    "TraceComponent",
    required("component_type", &records::TraceComponent::component_type,
             word_or(records::ComponentType::Unknown)),
    required("event_type", &records::TraceComponent::event_type,
             word_or(records::ReasoningEventType::Unknown)),
    required("timestamp", &records::TraceComponent::timestamp, TraceTime{}),
    required("data", &records::TraceComponent::data),
    optional_omitted("agent_id_hash", &records::TraceComponent::agent_id_hash));

// Readers (object or array form). Text readers throw json::ParseError; value readers
// ValueReadError, an over-long array failing "invalid length <n>, expected fewer elements in
// array".
records::TraceComponent read_trace_component(base::json::Reader& reader);
records::TraceComponent read_trace_component_text(std::string_view text);
records::TraceComponent read_trace_component(const base::json::Value& value);
// The value of a `components` member: an array of components, in order.
std::vector<records::TraceComponent> read_trace_components(const base::json::Value& value);

// Writers: compact text with members in table order, and a value tree (members by key).
void write_trace_component(const records::TraceComponent& component, std::string& out);
std::string write_trace_component(const records::TraceComponent& component);
base::json::Value trace_component_value(const records::TraceComponent& component);

}  // namespace fenra::codecs
