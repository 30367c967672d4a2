#pragma once

// The parts of one reconstructed trace that come from its stored event rows: one component per
// row (the five fields a reader of the trace needs) and the signing envelope of the trace,
// which is the earliest row's signature and scrub fields. Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::records {

struct TraceDetailComponent {
  std::optional<std::string> step_point;
  ReasoningEventType event_type{};
  std::uint32_t attempt_index = 0;
  base::Instant ts;
  // The row's payload object (a stored payload that is not an object reads as empty).
  std::map<std::string, base::json::Value> payload;

  bool operator==(const TraceDetailComponent&) const = default;
};

struct TraceDetailEnvelope {
  std::string signature;
  std::string signature_key_id;  // the row's signing_key_id
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<base::Instant> scrub_timestamp;
  bool pii_scrubbed = false;

  bool operator==(const TraceDetailEnvelope&) const = default;
};

// One component per row, in the rows' order; the rest of each row is dropped. Cannot fail.
inline std::vector<TraceDetailComponent> project_trace_components(
    const std::vector<TraceEventRow>& rows) {
  std::vector<TraceDetailComponent> out;
  out.reserve(rows.size());
  for (const TraceEventRow& row : rows) {
    out.push_back({row.step_point, row.event_type, row.attempt_index, row.ts, row.payload});
  }
  return out;
}

// The envelope carried by `row`, which the reads take as the trace's earliest row.
inline TraceDetailEnvelope trace_detail_envelope(const TraceEventRow& row) {
  return {row.signature,    row.signing_key_id,  row.original_content_hash, row.scrub_signature,
          row.scrub_key_id, row.scrub_timestamp, row.pii_scrubbed};
}

}  // namespace fenra::records
