#pragma once

// The JSON form of one stored LLM call: all 26 members always written, in column order, absent
// values as null; `parent_event_type` and `status` as their words, `ts` as RFC 3339 UTC with
// "Z", a non-finite float as null. Written by the read API (the LLM-call page, a trace's
// detail); nothing reads it back.

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/extra_kinds.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/records/llm_call_row.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::LlmCallStatus> = indexed_words<records::LlmCallStatus>(
    "LlmCallStatus", EnumForm::external, records::kLlmCallStatusWords);

template <>
inline constexpr auto fields<records::LlmCallRow> = table<records::LlmCallRow>(
    "LlmCallRow", required("trace_id", &records::LlmCallRow::trace_id),
    required("thought_id", &records::LlmCallRow::thought_id),
    optional_null("task_id", &records::LlmCallRow::task_id),
    optional_null("parent_event_id", &records::LlmCallRow::parent_event_id),
    required("parent_event_type", &records::LlmCallRow::parent_event_type),
    required("parent_attempt_index", &records::LlmCallRow::parent_attempt_index),
    required("attempt_index", &records::LlmCallRow::attempt_index),
    required("ts", &records::LlmCallRow::ts),
    required("duration_ms", &records::LlmCallRow::duration_ms),
    required("handler_name", &records::LlmCallRow::handler_name),
    required("service_name", &records::LlmCallRow::service_name),
    optional_null("model", &records::LlmCallRow::model),
    optional_null("base_url", &records::LlmCallRow::base_url),
    optional_null("response_model", &records::LlmCallRow::response_model),
    optional_null("prompt_tokens", &records::LlmCallRow::prompt_tokens),
    optional_null("completion_tokens", &records::LlmCallRow::completion_tokens),
    optional_null("prompt_bytes", &records::LlmCallRow::prompt_bytes),
    optional_null("completion_bytes", &records::LlmCallRow::completion_bytes),
    optional_null("cost_usd", &records::LlmCallRow::cost_usd),
    required("status", &records::LlmCallRow::status),
    optional_null("error_class", &records::LlmCallRow::error_class),
    optional_null("attempt_count", &records::LlmCallRow::attempt_count),
    optional_null("retry_count", &records::LlmCallRow::retry_count),
    optional_null("prompt_hash", &records::LlmCallRow::prompt_hash),
    optional_null("prompt", &records::LlmCallRow::prompt),
    optional_null("response_text", &records::LlmCallRow::response_text));

}  // namespace fenra::codecs
