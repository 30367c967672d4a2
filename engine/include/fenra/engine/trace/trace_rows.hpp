#pragma once

// From a received batch to the rows trace ingest stores: the batch reader with the format's
// own rules, and the decomposition of one trace into its trace_events rows (one per
// component) and trace_llm_calls rows (one per LLM_CALL component, whose data is an LLM call
// summary). Pure; every failure is a TraceSchemaError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/llm_call_row.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/records/trace_batch.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::engine::trace {

// The batch schema versions ingest takes, in the order refusals list them.
inline constexpr std::string_view kSupportedSchemaVersions[] = {"2.7.0", "2.7.9", "2.7.legacy",
                                                                "3.0.0"};
// How deep a value under a component's data may sit (a member of data is at depth 1).
inline constexpr std::uint32_t kMaxComponentDataDepth = 32;
// The largest attempt index a component may carry.
inline constexpr std::uint32_t kMaxAttemptIndex = 1024;

// Reads the body and applies, in order: a supported batch schema version, at least one event,
// and per event the depth limit on every component's data and then a deployment_profile on a
// trace of schema "2.7.9". Reader failures are TraceSchemaError::Json with the reader's text.
records::BatchEnvelope parse_batch_envelope(std::string_view body);

// The data of an LLM_CALL component.
struct LlmCallSummary {
  std::string handler_name;
  std::string service_name;
  std::optional<base::Instant> timestamp;
  double duration_ms = 0;
  records::LlmCallStatus status{};
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::uint32_t attempt_index = 0;
  std::optional<records::ReasoningEventType> parent_event_type;
  std::optional<std::uint32_t> parent_attempt_index;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;

  bool operator==(const LlmCallSummary&) const = default;
};

// Object form (unknown keys skipped) or the array form of exactly 22 values. Throws
// codecs::ValueReadError with the reader's text.
LlmCallSummary read_llm_call_summary(const base::json::Value& value);

// The data member `attempt_index`: an integer from 0 to kMaxAttemptIndex. Absent is
// MissingField, any other JSON type FieldTypeMismatch (a fraction or exponent counts as
// "number"), below 0 NegativeAttemptIndex, above the limit AttemptIndexOutOfRange.
std::uint32_t read_attempt_index(const records::TraceComponent& component);

// The LLM-call totals an agent reports in an ACTION_RESULT component's data; every total is none
// for any other component. Counts are JSON integers kept as their low 32 bits; `cost_usd` is
// `cost_usd` when finite, else `cost_cents` / 100 when finite; `carbon_grams` when finite.
// Never fails: whatever does not fit is none.
struct ActionResultTotals {
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens_total;
  std::optional<double> cost_usd;
  std::optional<double> carbon_grams;
  bool operator==(const ActionResultTotals&) const = default;
};
ActionResultTotals action_result_totals(const records::TraceComponent& component);

struct TraceRows {
  std::vector<records::TraceEventRow> events;  // component order
  std::vector<records::LlmCallRow> llm_calls;  // order of the LLM_CALL components
};

// The rows of one trace, as received: signature_verified true, pii_scrubbed false,
// verification_source persist, the scrub columns empty (ingest stamps them).
TraceRows decompose_trace(const records::CompleteTrace& trace);

// The rows of the trace a replicated attestation envelope carries: only an object of dimension
// "trace:complete:v1" whose `trace` reads as a complete trace; none for anything else, a failed
// decomposition included.
std::optional<TraceRows> rows_from_trace_envelope(const base::json::Value& envelope);

}  // namespace fenra::engine::trace

namespace fenra::codecs {

template <>
inline constexpr auto fields<engine::trace::LlmCallSummary> = table<engine::trace::LlmCallSummary>(
    "LlmCallSummary", required("handler_name", &engine::trace::LlmCallSummary::handler_name),
    required("service_name", &engine::trace::LlmCallSummary::service_name),
    in_array_required(optional_omitted("timestamp", &engine::trace::LlmCallSummary::timestamp)),
    required("duration_ms", &engine::trace::LlmCallSummary::duration_ms),
    required("status", &engine::trace::LlmCallSummary::status),
    in_array_required(optional_omitted("model", &engine::trace::LlmCallSummary::model)),
    in_array_required(optional_omitted("base_url", &engine::trace::LlmCallSummary::base_url)),
    in_array_required(optional_omitted("response_model", &engine::trace::LlmCallSummary::response_model)),
    in_array_required(optional_omitted("prompt_tokens", &engine::trace::LlmCallSummary::prompt_tokens)),
    in_array_required(optional_omitted("completion_tokens", &engine::trace::LlmCallSummary::completion_tokens)),
    in_array_required(optional_omitted("prompt_bytes", &engine::trace::LlmCallSummary::prompt_bytes)),
    in_array_required(optional_omitted("completion_bytes", &engine::trace::LlmCallSummary::completion_bytes)),
    in_array_required(optional_omitted("cost_usd", &engine::trace::LlmCallSummary::cost_usd)),
    in_array_required(optional_omitted("error_class", &engine::trace::LlmCallSummary::error_class)),
    in_array_required(optional_omitted("attempt_count", &engine::trace::LlmCallSummary::attempt_count)),
    in_array_required(optional_omitted("retry_count", &engine::trace::LlmCallSummary::retry_count)),
    required("attempt_index", &engine::trace::LlmCallSummary::attempt_index),
    in_array_required(optional_omitted("parent_event_type", &engine::trace::LlmCallSummary::parent_event_type)),
    in_array_required(optional_omitted("parent_attempt_index", &engine::trace::LlmCallSummary::parent_attempt_index)),
    in_array_required(optional_omitted("prompt_hash", &engine::trace::LlmCallSummary::prompt_hash)),
    in_array_required(optional_omitted("prompt", &engine::trace::LlmCallSummary::prompt)),
    in_array_required(optional_omitted("response_text", &engine::trace::LlmCallSummary::response_text)));

}  // namespace fenra::codecs
