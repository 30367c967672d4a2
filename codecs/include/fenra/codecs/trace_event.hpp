#pragma once

// The word forms of the trace enumerations. Both take the external form: the word as a string,
// or a one-member object whose key is the word and whose value is null; written as the word.
// A trace level outside its three words is an unknown variant everywhere; an event type outside
// its words reads as UNKNOWN where a component carries it (its field names WordOr).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/extra_kinds.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::TraceLevel> =
    indexed_words<records::TraceLevel>("TraceLevel", EnumForm::external, records::kTraceLevelWords);

template <>
inline constexpr auto enum_words<records::ReasoningEventType> =
    indexed_words<records::ReasoningEventType>("ReasoningEventType", EnumForm::external,
                                               records::kReasoningEventTypeWords);

// A trace level where `reader` stands, or as a whole document (only whitespace may follow).
// Unknown words fail "unknown variant `<w>`, expected one of `generic`, `detailed`,
// `full_traces`". Text readers throw json::ParseError, the value reader ValueReadError.
records::TraceLevel read_trace_level(base::json::Reader& reader);
records::TraceLevel read_trace_level_text(std::string_view text);
records::TraceLevel read_trace_level(const base::json::Value& value);

void write_trace_level(records::TraceLevel level, std::string& out);
base::json::Value trace_level_value(records::TraceLevel level);

}  // namespace fenra::codecs
