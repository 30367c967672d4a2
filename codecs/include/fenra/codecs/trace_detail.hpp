#pragma once

// The JSON forms of a trace detail's components and envelope. Every member is always written
// (absent values as null), in the orders below; instants as RFC 3339 UTC with "Z"; a payload's
// members in ascending byte order of their keys, at every depth. Written only.

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/extra_kinds.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/records/trace_detail.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::TraceDetailComponent> = table<records::TraceDetailComponent>(
    "TraceDetailComponent", optional_null("step_point", &records::TraceDetailComponent::step_point),
    required("event_type", &records::TraceDetailComponent::event_type),
    required("attempt_index", &records::TraceDetailComponent::attempt_index),
    required("ts", &records::TraceDetailComponent::ts),
    required("payload", &records::TraceDetailComponent::payload));

template <>
inline constexpr auto fields<records::TraceDetailEnvelope> = table<records::TraceDetailEnvelope>(
    "TraceDetailEnvelope", required("signature", &records::TraceDetailEnvelope::signature),
    required("signature_key_id", &records::TraceDetailEnvelope::signature_key_id),
    optional_null("original_content_hash", &records::TraceDetailEnvelope::original_content_hash),
    optional_null("scrub_signature", &records::TraceDetailEnvelope::scrub_signature),
    optional_null("scrub_key_id", &records::TraceDetailEnvelope::scrub_key_id),
    optional_null("scrub_timestamp", &records::TraceDetailEnvelope::scrub_timestamp),
    required("pii_scrubbed", &records::TraceDetailEnvelope::pii_scrubbed));

}  // namespace fenra::codecs
