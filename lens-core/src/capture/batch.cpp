/*
 * Serialises signed traces and batch-wide parameters into the JSON text of one trace batch, and
 * supplies the small conversions its fields need. Optional correlation fields become an object
 * first, which the caller places in the parameters; the builder then wraps the traces as events
 * and adds the shared members.
 */
#include "fenra/lens/batch.hpp"

#include <cmath>
#include <cstdio>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/lens/detection.hpp"

namespace fenra::lens {

namespace json = base::json;

// An absent field leaves no key at all, while a field set to an empty string is still written.
json::Value correlation_metadata_value(const CorrelationMetadata& m) {
  json::Object out;
  auto add = [&out](const char* name, const std::optional<std::string>& value) {
    if (value) out.push_back(name, *value);
  };
  add("deployment_region", m.deployment_region);
  add("deployment_type", m.deployment_type);
  add("agent_role", m.agent_role);
  add("agent_template", m.agent_template);
  add("user_location", m.user_location);
  add("user_timezone", m.user_timezone);
  add("user_latitude", m.user_latitude);
  add("user_longitude", m.user_longitude);
  return out;
}

std::string coarse_coordinate(double value) {
  // Spelled out because printf would give "nan" in lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // printf rounds the exact binary value, ties to even, and keeps the sign of a negative zero.
  char buf[400];
  // 0.25 is an exact tie and gives "0.2"; -0.04 gives "-0.0". The largest double needs 309 digits
  // before the point, so 400 bytes suffice.
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

std::string build_batch_bytes(const std::vector<SealedTrace>& traces, const BatchParameters& p) {
  if (traces.empty()) {
    throw BatchError(BatchError::Kind::Empty, "cannot build a batch with zero traces");
  }
  json::Array events;
  events.reserve(traces.size());
  for (const SealedTrace& trace : traces) {
    // One unsigned trace refuses the whole batch; no partial text is returned.
    if (!trace.signature || !trace.signature_key_id) {
      throw BatchError(BatchError::Kind::Unsigned,
                       "trace " + trace.trace_id + " is unsigned (seal + sign before batching)");
    }
    events.push_back(json::Object{{"event_type", "complete_trace"},
                                  {"trace", trace_wire_object(trace)},
                                  {"trace_level", p.trace_level}});
  }
  json::Object doc{{"events", std::move(events)},
                   {"batch_timestamp", p.batch_timestamp},
                   {"consent_timestamp", p.consent_timestamp},
                   {"trace_level", p.trace_level},
                   {"trace_schema_version", p.trace_schema_version}};
  if (p.correlation_metadata) doc.push_back("correlation_metadata", *p.correlation_metadata);
  std::string out;
  out.reserve(128);
  json::write_compact_sorted(json::Value(std::move(doc)), out);
  return out;
}

std::string batch_timestamp_now() { return offset_timestamp(base::Instant::now()); }

}  // namespace fenra::lens
