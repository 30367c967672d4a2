/*
 * Turns signed trace batches into the rows the trace tables store. parse_batch_envelope reads a
 * request body and refuses it on the schema version, an empty event list, overly deep component
 * data or a missing deployment profile. decompose_trace then makes one event row per component,
 * plus an LLM-call row for those of that type, using the small readers above it for attempt
 * indexes and costs. rows_from_trace_envelope reaches the same decomposition from an attestation
 * envelope, but answers nothing where the others throw TraceSchemaError.
 */
#include "fenra/engine/trace/trace_rows.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/complete_trace.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/held_content.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/engine/trace/ingest_error.hpp"
#include "whole_number.hpp"

namespace fenra::engine::trace {

namespace {

using base::json::Type;
using base::json::Value;
using records::CompleteTrace;
using records::TraceComponent;

// A value at `depth` and everything below it stays within the limit.
void check_depth(const Value& value, std::uint32_t depth) {
  // Checking before descending also bounds the recursion, which stops one level past the limit.
  // Scalars count as a level: in [[1]] starting at depth 1, the number is at depth 3.
  if (depth > kMaxComponentDataDepth) throw TraceSchemaError::data_too_deep(kMaxComponentDataDepth);
  if (value.is_array()) {
    for (const Value& element : value.as_array()) check_depth(element, depth + 1);
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) check_depth(member.second, depth + 1);
  }
}

// Names the JSON type found, for the message of a field type mismatch.
std::string_view type_word(const Value& value) {
  switch (value.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "null";
}

// A JSON number written as a whole number within the signed 64-bit range.
std::optional<double> finite_number(const Value* value) {
  // A missing member and a member of another type are treated alike, so callers can pass the
  // result of data_member without checking it.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Text too large for a double, such as 1e999, sets the error code and gives no value instead of
  // infinity.
  if (ec != std::errc() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// The pointer refers into the component's own map, so it is valid only while that component lives
// unchanged. Null means the key is absent; a JSON null is returned as a value.
const Value* data_member(const TraceComponent& component, std::string_view key) {
  const auto it = component.data.find(std::string(key));
  return it == component.data.end() ? nullptr : &it->second;
}

// The first component whose data holds `key` as text; a member of another type is passed over.
std::optional<std::string> first_component_string(const std::vector<TraceComponent>& components,
                                                  std::string_view key) {
  // Component order decides: if the first holds a number under the key and the next two hold "a"
  // and "b", the result is "a".
  for (const TraceComponent& component : components) {
    const Value* value = data_member(component, key);
    if (value != nullptr && value->is_string()) return value->as_string();
  }
  return std::nullopt;
}

// The trace event row keeps three of the totals; carbon has no column.
void read_action_costs(const TraceComponent& component, records::TraceEventRow& row) {
  const ActionResultTotals totals = action_result_totals(component);
  // For components other than an action result the totals are empty, so these columns are left
  // without a value.
  row.cost_llm_calls = totals.llm_calls;
  row.cost_tokens = totals.tokens_total;
  row.cost_usd = totals.cost_usd;
}

// Copies the component's map into a JSON object, the form the record reader takes.
Value data_object(const TraceComponent& component) {
  base::json::Object object;
  for (const auto& [key, member] : component.data) object.push_back(key, member);
  return object;
}

}  // namespace

ActionResultTotals action_result_totals(const TraceComponent& component) {
  ActionResultTotals totals;
  if (component.event_type != records::ReasoningEventType::ActionResult) return totals;
  // A missing member and one that is not a whole number both leave the total unset; neither fails
  // the trace.
  const auto count = [&](std::string_view key) -> std::optional<std::int32_t> {
    const Value* value = data_member(component, key);
    if (value == nullptr) return std::nullopt;
    const std::optional<std::int64_t> n = whole_number(*value);
    if (!n) return std::nullopt;
    // Keeps the low 32 bits, so a count beyond the range wraps instead of being refused:
    // 4294967297 becomes 1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
  };
  totals.llm_calls = count("llm_calls");
  totals.tokens_total = count("tokens_total");
  // Dollars win when both are given. Cents are used if cost_usd is missing or is not a usable
  // number, so cost_cents of 250 gives 2.5.
  if (const std::optional<double> usd = finite_number(data_member(component, "cost_usd"))) {
    totals.cost_usd = usd;
  } else if (const std::optional<double> cents =
                 finite_number(data_member(component, "cost_cents"))) {
    totals.cost_usd = *cents / 100;
  }
  totals.carbon_grams = finite_number(data_member(component, "carbon_grams"));
  return totals;
}

// The checks run from the batch inward, and the first failure refuses the whole batch. The version
// is tested before the events, so an unsupported batch is reported as such even when it is also
// empty.
records::BatchEnvelope parse_batch_envelope(std::string_view body) {
  records::BatchEnvelope envelope;
  try {
    envelope = codecs::read_batch_envelope_text(body);
  } catch (const base::json::ParseError& e) {
    throw TraceSchemaError::json(e.what());
  }
  bool supported = false;
  for (std::string_view version : kSupportedSchemaVersions) {
    supported = supported || envelope.trace_schema_version == version;
  }
  if (!supported) throw TraceSchemaError::unsupported_schema_version(envelope.trace_schema_version);
  if (envelope.events.empty()) throw TraceSchemaError::missing_field("events");
  for (const records::BatchEvent& event : envelope.events) {
    for (const TraceComponent& component : event.trace.components) {
      // Each member's value starts at depth 1; the data object around it is not counted.
      for (const auto& member : component.data) check_depth(member.second, 1);
    }
    // Only this schema version requires the profile; for the others decompose_trace leaves the
    // deployment columns unset.
    if (event.trace.trace_schema_version == "2.7.9" && !event.trace.deployment_profile) {
      throw TraceSchemaError::missing_field("deployment_profile");
    }
  }
  return envelope;
}

LlmCallSummary read_llm_call_summary(const Value& value) {
  codecs::CountedSource source(value, codecs::OverlongText::fewer_elements_in_array);
  return codecs::detail::read_record(source, codecs::fields<LlmCallSummary>);
}

// Each way to fail has its own error: absent, not a whole number, negative, or above the maximum.
// A value of "3" in quotes is a type mismatch naming "string". The negative test must come before
// the cast, which would turn -1 into a large unsigned number.
std::uint32_t read_attempt_index(const TraceComponent& component) {
  const Value* value = data_member(component, "attempt_index");
  if (value == nullptr) throw TraceSchemaError::missing_field("attempt_index");
  const std::optional<std::int64_t> n = whole_number(*value);
  if (!n) {
    throw TraceSchemaError::field_type_mismatch("attempt_index", "integer",
                                                std::string(type_word(*value)));
  }
  if (*n < 0) throw TraceSchemaError::negative_attempt_index(*n);
  if (*n > kMaxAttemptIndex)
    throw TraceSchemaError::attempt_index_out_of_range(*n, kMaxAttemptIndex);
  return static_cast<std::uint32_t>(*n);
}

// Event rows follow component order. Any error leaves by exception, so a caller never gets the
// rows of only some components.
TraceRows decompose_trace(const CompleteTrace& trace) {
  const bool strict = trace.trace_schema_version == "2.7.9";
  // Looked up once for the whole trace and copied to each event row, so components that do not
  // name the agent still carry its name.
  const std::optional<std::string> agent_name =
      first_component_string(trace.components, "agent_name");
  const std::optional<std::string> cognitive_state =
      first_component_string(trace.components, "cognitive_state");

  TraceRows rows;
  rows.events.reserve(trace.components.size());
  for (const TraceComponent& component : trace.components) {
    // Only the newest schema must state every attempt; older producers leave a first attempt
    // unsaid. A stated index is checked under every schema.
    std::uint32_t attempt = 0;
    if (strict || data_member(component, "attempt_index") != nullptr) {
      attempt = read_attempt_index(component);
    }

    records::TraceEventRow row;
    row.trace_id = trace.trace_id;
    row.thought_id = trace.thought_id;
    row.task_id = trace.task_id;
    // A step point that is not text is left out of the column, but it remains in the payload.
    if (const Value* step = data_member(component, "step_point"); step && step->is_string()) {
      row.step_point = step->as_string();
    }
    row.event_type = component.event_type;
    row.attempt_index = attempt;
    row.ts = component.timestamp.instant;
    row.agent_name = agent_name;
    row.agent_id_hash = trace.agent_id_hash;
    row.cognitive_state = cognitive_state;
    row.trace_level = trace.trace_level;
    // The payload keeps the full data, including members also copied into columns. The backfill
    // relies on this when it rebuilds a component's "data".
    row.payload = component.data;
    read_action_costs(component, row);
    row.signature = trace.signature;
    row.signing_key_id = trace.signature_key_id;
    row.signature_verified = true;
    row.schema_version = trace.trace_schema_version;
    row.pii_scrubbed = false;
    if (const auto& profile = trace.deployment_profile) {
      row.agent_role = profile->agent_role;
      row.agent_template = profile->agent_template;
      row.deployment_domain = profile->deployment_domain;
      row.deployment_type = profile->deployment_type;
      row.deployment_region = profile->deployment_region;
      row.deployment_trust_mode = profile->deployment_trust_mode;
    }
    row.verification_source = records::VerificationSource::Persist;
    row.cohort_scope = trace.cohort_scope;
    row.cohort_target_id = trace.cohort_target_id;
    row.pqc_key_id = trace.pqc_key_id;
    row.signature_ml_dsa_65 = trace.signature_ml_dsa_65;
    row.pubkey_ml_dsa_65 = trace.pubkey_ml_dsa_65;
    rows.events.push_back(std::move(row));

    // The event row is already stored by now, so an LLM call yields two rows: its event and the
    // call below.
    if (component.event_type != records::ReasoningEventType::LlmCall) continue;
    LlmCallSummary summary;
    try {
      summary = read_llm_call_summary(data_object(component));
    } catch (const std::exception& e) {
      // Whatever the reader throws becomes a schema error, so callers deal with one error type for
      // bad call data.
      throw TraceSchemaError::json(e.what());
    }
    if (strict && !summary.parent_event_type) {
      throw TraceSchemaError::missing_field("data.parent_event_type");
    }
    if (strict && !summary.parent_attempt_index) {
      throw TraceSchemaError::missing_field("data.parent_attempt_index");
    }
    records::LlmCallRow call;
    call.trace_id = trace.trace_id;
    call.thought_id = trace.thought_id;
    call.task_id = trace.task_id;
    // Older schemas may leave the parent out. The call then points at its own component's type and
    // attempt, which under the strict schema cannot happen because of the checks above.
    call.parent_event_type = summary.parent_event_type.value_or(component.event_type);
    call.parent_attempt_index = summary.parent_attempt_index.value_or(attempt);
    call.attempt_index = summary.attempt_index;
    // The call's own time is preferred; the component's time stands in when it has none.
    call.ts = summary.timestamp.value_or(component.timestamp.instant);
    call.duration_ms = summary.duration_ms;
    call.handler_name = std::move(summary.handler_name);
    call.service_name = std::move(summary.service_name);
    call.model = std::move(summary.model);
    call.base_url = std::move(summary.base_url);
    call.response_model = std::move(summary.response_model);
    call.prompt_tokens = summary.prompt_tokens;
    call.completion_tokens = summary.completion_tokens;
    call.prompt_bytes = summary.prompt_bytes;
    call.completion_bytes = summary.completion_bytes;
    call.cost_usd = summary.cost_usd;
    call.status = summary.status;
    call.error_class = std::move(summary.error_class);
    call.attempt_count = summary.attempt_count;
    call.retry_count = summary.retry_count;
    call.prompt_hash = std::move(summary.prompt_hash);
    call.prompt = std::move(summary.prompt);
    call.response_text = std::move(summary.response_text);
    rows.llm_calls.push_back(std::move(call));
  }
  return rows;
}

// Nothing is returned for another dimension, for an envelope without a trace, or for a trace that
// cannot be read or decomposed. Exceptions of other types still pass through.
std::optional<TraceRows> rows_from_trace_envelope(const Value& envelope) {
  const Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string() ||
      dimension->as_string() != "trace:complete:v1") {
    return std::nullopt;
  }
  const Value* trace = envelope.find("trace");
  // An envelope too large to stay inline carries a manifest in place of its trace, so it ends
  // here: the manifest holds a hash and sizes, from which no rows can be made.
  if (trace == nullptr) return std::nullopt;
  try {
    return decompose_trace(codecs::read_complete_trace(*trace));
  } catch (const codecs::ValueReadError&) {
    return std::nullopt;
  } catch (const TraceSchemaError&) {
    return std::nullopt;
  }
}

}  // namespace fenra::engine::trace
