#pragma once

// One LLM call an agent made while it worked on a thought, as `trace_llm_calls` stores it, and
// the words of its outcome. Plain values; the stores' row decoders fill LlmCallRow and the read
// API writes it (every member always present, absent values as null).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::records {

// How a call ended. Words are exact and lower case; there is no catch-all word.
enum class LlmCallStatus : std::uint8_t {
  Ok,
  Timeout,
  RateLimited,
  ModelNotAvailable,
  InstructorRetry,
  OtherError,
};
// Indexed by the enumerator's value.
inline constexpr std::array<std::string_view, 6> kLlmCallStatusWords = {
    "ok", "timeout", "rate_limited", "model_not_available", "instructor_retry", "other_error"};

inline std::string_view word(LlmCallStatus status) {
  return kLlmCallStatusWords[static_cast<std::size_t>(status)];
}

// Exact, case-sensitive match; none for any other text.
inline std::optional<LlmCallStatus> parse_llm_call_status(std::string_view text) {
  for (std::size_t i = 0; i < kLlmCallStatusWords.size(); ++i) {
    if (kLlmCallStatusWords[i] == text) return static_cast<LlmCallStatus>(i);
  }
  return std::nullopt;
}

// Members in the order of the table's columns (and of the JSON form).
struct LlmCallRow {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  // The stored id of the trace event during which the call was made.
  std::optional<std::int64_t> parent_event_id;
  ReasoningEventType parent_event_type{};
  std::uint32_t parent_attempt_index = 0;
  std::uint32_t attempt_index = 0;
  base::Instant ts;
  double duration_ms = 0;
  std::string handler_name;
  std::string service_name;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  LlmCallStatus status{};
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;

  bool operator==(const LlmCallRow&) const = default;
};

}  // namespace fenra::records
