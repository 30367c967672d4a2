/*
 * Reads and writes a BatchEnvelope and the tagged events in it. Three descriptions build on one
 * another: the fields of the event variant, the tag that names it, and the envelope that holds a
 * list of such events. Text is walked directly, parsed values go through CountedSource, and the
 * writers use the same envelope table as the readers.
 */
#include "fenra/codecs/trace_batch.hpp"

#include "fenra/codecs/complete_trace.hpp"
#include "fenra/codecs/deployment_profile.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/held_content.hpp"
#include "fenra/codecs/trace_event.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::BatchEnvelope;
using records::BatchEvent;

namespace {

constexpr auto kCompleteTraceVariant =
    table<BatchEvent>("variant BatchEvent::CompleteTrace", required("trace", &BatchEvent::trace),
                      required("trace_level", &BatchEvent::trace_level));

// Keeps the address of the variant table, which a constant may do only because that table has
// static storage.
constexpr TaggedStruct<decltype(kCompleteTraceVariant)> kBatchEvent{
    "BatchEvent", "event_type", "complete_trace", &kCompleteTraceVariant};

// Serves reading and writing alike, so a member added here reaches read_batch_envelope,
// write_batch_envelope and batch_envelope_value together.
constexpr auto kEnvelope = table<BatchEnvelope>(
    "BatchEnvelope", required("events", &BatchEnvelope::events, list_of(kBatchEvent)),
    required("batch_timestamp", &BatchEnvelope::batch_timestamp),
    required("consent_timestamp", &BatchEnvelope::consent_timestamp),
    required("trace_level", &BatchEnvelope::trace_level),
    defaulted("trace_schema_version", &BatchEnvelope::trace_schema_version),
    optional_omitted("correlation_metadata", &BatchEnvelope::correlation_metadata));

}  // namespace

BatchEnvelope read_batch_envelope_text(std::string_view text) {
  return detail::read_document(text, kEnvelope, false);
}

BatchEnvelope read_batch_envelope(const json::Value& value) {
  CountedSource source(value, OverlongText::fewer_elements_in_array);
  return detail::read_record(source, kEnvelope);
}

// Reads a bare list of events by the same element description as the envelope's events member.
std::vector<BatchEvent> read_batch_events(json::Reader& reader) {
  return detail::read_kind(reader, list_of(kBatchEvent));
}

// Called without detail:: so that lookup also covers this namespace and those of the arguments;
// the qualified name would confine it to detail.
BatchEvent read_batch_event(json::Reader& reader) { return read_kind(reader, kBatchEvent); }

BatchEvent read_batch_event(const json::Value& value) {
  CountedSource source(value, OverlongText::fewer_elements_in_array);
  return read_kind(source, kBatchEvent);
}

void write_batch_envelope(const BatchEnvelope& envelope, std::string& out) {
  detail::write_record(kEnvelope, envelope, out);
}

std::string write_batch_envelope(const BatchEnvelope& envelope) {
  std::string out;
  write_batch_envelope(envelope, out);
  return out;
}

json::Value batch_envelope_value(const BatchEnvelope& envelope) {
  return detail::record_value(kEnvelope, envelope);
}

}  // namespace fenra::codecs
