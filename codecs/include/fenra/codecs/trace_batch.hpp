#pragma once

// The JSON form of a trace batch: the envelope and its events.
//
// An event is an object whose member `event_type` holds "complete_trace", anywhere among its
// members, beside `trace` and `trace_level`; or the array [tag, trace, trace_level]. The other
// members are held until the tag is known and then read, so a fault inside a held member is
// reported just after the event's closing brace or bracket. Events are written as
// {"event_type":"complete_trace","trace":...,"trace_level":...}.
//
// The envelope's two timestamps are read leniently and held as instants; writers print them in
// UTC. `trace_schema_version` defaults to "2.7.legacy" and is always written;
// `correlation_metadata` is left out when none. Nothing here checks that the list is non-empty,
// that the version is supported or that the three trace levels agree: trace ingest and the
// scrubber bridge do.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/trace_batch.hpp"

namespace fenra::codecs {

// Envelope readers (object or array form). The text reader throws json::ParseError; the value
// reader ValueReadError, an over-long array failing "invalid length <n>, expected fewer elements
// in array".
records::BatchEnvelope read_batch_envelope_text(std::string_view text);
records::BatchEnvelope read_batch_envelope(const base::json::Value& value);

// The value of `events` where `reader` stands: an array of events, read straight from the text.
std::vector<records::BatchEvent> read_batch_events(base::json::Reader& reader);
// One event, where `reader` stands or from a parsed value.
records::BatchEvent read_batch_event(base::json::Reader& reader);
records::BatchEvent read_batch_event(const base::json::Value& value);

// Writers: compact text with members in table order (appended to `out`), and a value tree whose
// objects list their members in key order.
void write_batch_envelope(const records::BatchEnvelope& envelope, std::string& out);
std::string write_batch_envelope(const records::BatchEnvelope& envelope);
base::json::Value batch_envelope_value(const records::BatchEnvelope& envelope);

}  // namespace fenra::codecs
