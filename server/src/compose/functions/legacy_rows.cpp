/*
 * Turns one row of a legacy trace dump into the text of a batch that holds a single trace event.
 * The row is first checked for the three texts it cannot do without, then its step columns become
 * components in a fixed order, followed by one component that records where the row came from. The
 * trace is wrapped in an event and the event in a batch, with gaps filled from the row's start
 * time or fixed texts. No state is kept between rows, so each call stands alone.
 */
#include "compose/functions/legacy_rows.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::node_functions {

namespace {

namespace json = base::json;

// Stamped on both the trace and the batch whatever the row says; the row's own schema_version
// survives in the provenance component.
constexpr std::string_view kLegacySchema = "2.7.legacy";

// The column name doubles as the component's event_type. For example, an object under
// snapshot_and_context becomes a "context" component timed by snapshot_at.
struct StepColumn {
  std::string_view column;
  std::string_view component_type;
  std::string_view time_column;
};

// The reasoning steps, in the order their components are written.
constexpr StepColumn kSteps[] = {
    {"thought_start", "observation", "thought_start_at"},
    {"snapshot_and_context", "context", "snapshot_at"},
    {"dma_results", "rationale", "dma_results_at"},
    {"idma_result", "rationale", "idma_at"},
    {"aspdma_result", "rationale", "aspdma_at"},
    {"conscience_result", "conscience", "conscience_at"},
    {"action_result", "action", "action_result_at"},
};

// The result points into the row, so it must not outlive it. A value of another type, such as a
// number or null, counts as absent.
const std::string* text_of(const json::Value& row, std::string_view key) {
  const json::Value* value = row.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// The fallback replaces a missing or non-text value, not an empty one: a row with "" keeps "".
std::string text_or(const json::Value& row, std::string_view key, std::string_view fallback) {
  const std::string* text = text_of(row, key);
  return text != nullptr ? *text : std::string(fallback);
}

json::Value component(std::string_view type, std::string_view event, std::string timestamp,
                      json::Value data) {
  json::Object out;
  out.push_back("component_type", type);
  out.push_back("event_type", event);
  out.push_back("timestamp", std::move(timestamp));
  out.push_back("data", std::move(data));
  return json::Value(std::move(out));
}

}  // namespace

std::optional<std::string> legacy_row_to_batch(const json::Value& row, bool salvaged) {
  if (!row.is_object()) return std::nullopt;
  const std::string* trace_id = text_of(row, "trace_id");
  const std::string* thought_id = text_of(row, "thought_id");
  const std::string* started_at = text_of(row, "started_at");
  // The start time is required because it stands in for every other time the row may lack: step,
  // completion and consent.
  if (trace_id == nullptr || thought_id == nullptr || started_at == nullptr) return std::nullopt;
  // Written to the trace, the event and the batch from this one value, so the three levels agree.
  const std::string level = text_or(row, "trace_level", "generic");

  json::Array components;
  // Walking the table and not the row fixes the order whatever order the row's members have. A row
  // with objects only under thought_start and action_result yields two step components, then the
  // provenance one.
  for (const StepColumn& step : kSteps) {
    const json::Value* data = row.find(step.column);
    if (data == nullptr || !data->is_object()) continue;
    components.push_back(component(step.component_type, step.column,
                                   text_or(row, step.time_column, *started_at), *data));
  }
  json::Object provenance;
  provenance.push_back("_imported_from", "fenralens-timescaledb");
  provenance.push_back("legacy_schema_version", text_or(row, "schema_version", "(absent)"));
  provenance.push_back("legacy_signature", text_or(row, "signature", ""));
  // An absent key id stays empty here, while the trace's own field below gets "imported:legacy".
  provenance.push_back("legacy_signature_key_id", text_or(row, "signature_key_id", ""));
  provenance.push_back("_salvaged", salvaged);
  // Added for every accepted row, so the component list is never empty even when no step column
  // holds an object.
  components.push_back(
      component("observation", "unknown", *started_at, json::Value(std::move(provenance))));

  json::Object trace;
  trace.push_back("trace_id", *trace_id);
  trace.push_back("thought_id", *thought_id);
  // Left out altogether when absent, unlike the fields around it that take a fallback.
  if (const std::string* task_id = text_of(row, "task_id")) trace.push_back("task_id", *task_id);
  trace.push_back("agent_id_hash", text_or(row, "agent_id_hash", "legacy"));
  trace.push_back("started_at", *started_at);
  trace.push_back("completed_at", text_or(row, "completed_at", *started_at));
  trace.push_back("trace_level", level);
  trace.push_back("trace_schema_version", kLegacySchema);
  trace.push_back("components", json::Value(std::move(components)));
  trace.push_back("cohort_scope", "federation");
  trace.push_back("signature", text_or(row, "signature", ""));
  trace.push_back("signature_key_id", text_or(row, "signature_key_id", "imported:legacy"));

  json::Object event;
  event.push_back("event_type", "complete_trace");
  event.push_back("trace_level", level);
  event.push_back("trace", json::Value(std::move(trace)));
  json::Array events;
  events.push_back(json::Value(std::move(event)));

  json::Object batch;
  batch.push_back("events", json::Value(std::move(events)));
  // The batch carries the trace's start and not the time of the import, so converting the same row
  // again with the same salvaged flag gives the same text.
  batch.push_back("batch_timestamp", *started_at);
  batch.push_back("consent_timestamp", text_or(row, "consent_timestamp", *started_at));
  batch.push_back("trace_level", level);
  batch.push_back("trace_schema_version", kLegacySchema);
  return json::write_compact(json::Value(std::move(batch)));
}

}  // namespace fenra::server::node_functions
