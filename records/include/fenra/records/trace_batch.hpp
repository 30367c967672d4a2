#pragma once

// A batch of sealed traces as an agent ships it. The envelope, each event and each trace carry
// a trace level of their own; nothing here compares them (the scrubber bridge and trace ingest
// do, as they need).

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/complete_trace.hpp"
#include "fenra/records/deployment_profile.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::records {

// One event of a batch. On the wire an internally tagged union keyed by `event_type`; its one
// variant, "complete_trace", is this struct.
struct BatchEvent {
  CompleteTrace trace;
  TraceLevel trace_level{};

  bool operator==(const BatchEvent&) const = default;
};

struct BatchEnvelope {
  std::vector<BatchEvent> events;
  // Held as instants only (unlike a trace's timestamps): writers print them again in UTC.
  base::Instant batch_timestamp;
  base::Instant consent_timestamp;
  TraceLevel trace_level{};
  std::string trace_schema_version{kLegacyTraceSchemaVersion};
  std::optional<CorrelationMetadata> correlation_metadata;

  bool operator==(const BatchEnvelope&) const = default;
};

}  // namespace fenra::records
