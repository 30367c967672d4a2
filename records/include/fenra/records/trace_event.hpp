#pragma once

// The words of an agent's reasoning events and one stored row of `trace_events`: one row per
// component of a sealed trace. Plain values; the store's row decoders fill TraceEventRow and the
// trace codecs read and write the words.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// The event of the reasoning pipeline that produced a component or row. Words are exact and
// upper case; Unknown has a word of its own ("UNKNOWN") as well as standing for unknown words
// where a reader allows a catch-all.
enum class ReasoningEventType : std::uint8_t {
  ThoughtStart,
  SnapshotAndContext,
  DmaResults,
  IdmaResult,
  AspdmaResult,
  TsaspdmaResult,
  VerbSecondPassResult,
  ConscienceResult,
  ActionResult,
  LlmCall,
  RoundComplete,
  Unknown,
};
// Indexed by the enumerator's value.
inline constexpr std::array<std::string_view, 12> kReasoningEventTypeWords = {
    "THOUGHT_START",
    "SNAPSHOT_AND_CONTEXT",
    "DMA_RESULTS",
    "IDMA_RESULT",
    "ASPDMA_RESULT",
    "TSASPDMA_RESULT",
    "VERB_SECOND_PASS_RESULT",
    "CONSCIENCE_RESULT",
    "ACTION_RESULT",
    "LLM_CALL",
    "ROUND_COMPLETE",
    "UNKNOWN"};

// How much content a trace carries. No catch-all: another word is an error everywhere.
enum class TraceLevel : std::uint8_t { Generic, Detailed, FullTraces };
inline constexpr std::array<std::string_view, 3> kTraceLevelWords = {"generic", "detailed",
                                                                     "full_traces"};

// Where an event's signature was verified before its row was written: by this engine on
// ingest, or by a relay that already held the edge's verification outcome.
enum class VerificationSource : std::uint8_t { Persist, Edge };
inline constexpr std::array<std::string_view, 2> kVerificationSourceWords = {"persist", "edge"};

std::string_view word(ReasoningEventType type);
std::string_view word(TraceLevel level);
std::string_view word(VerificationSource source);

// Exact, case-sensitive matches of the words above; none for any other text (no trimming, no
// case folding, no "ReasoningEvent." prefix).
std::optional<ReasoningEventType> parse_reasoning_event_type(std::string_view text);
std::optional<TraceLevel> parse_trace_level(std::string_view text);
std::optional<VerificationSource> parse_verification_source(std::string_view text);

// A stored timestamp text read as strict RFC 3339 (base::parse_rfc3339_strict) and converted
// to UTC. A text that does not parse yields the current time:
// a damaged timestamp must not make a stored row unreadable. Never fails.
base::Instant parse_timestamp_or_now(std::string_view text);

// One row of `trace_events`, one member per column under the column's name; the row's
// `event_id` (the table's ascending primary key, a page cursor) travels beside it.
struct TraceEventRow {
  ReasoningEventType event_type{};
  TraceLevel trace_level{};
  std::uint32_t attempt_index = 0;
  // Members of the stored JSON object; a stored payload that is JSON but not an object is empty.
  std::map<std::string, base::json::Value> payload;
  base::Instant ts;
  std::optional<base::Instant> scrub_timestamp;
  bool signature_verified = false;
  bool pii_scrubbed = false;
  VerificationSource verification_source{};
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::string> step_point;
  std::optional<std::string> agent_name;
  std::string agent_id_hash;
  std::optional<std::string> cognitive_state;
  std::optional<std::int32_t> cost_llm_calls;
  std::optional<std::int32_t> cost_tokens;
  std::optional<double> cost_usd;
  std::string signature;
  std::string signing_key_id;
  std::string schema_version;
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<base::Instant> admitted_at;
  std::optional<bool> scrub_ner_ran;
  std::optional<std::string> scrub_applied_trace_level;
  std::optional<std::string> scrub_model_digest;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;
  std::string cohort_scope;
  std::optional<std::string> cohort_target_id;
  // The thought's post-quantum signature, present only when the row names a pqc_key_id, and
  // that key's ML-DSA-65 public key in base64 (both joined in by the store's query).
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;

  bool operator==(const TraceEventRow&) const = default;
};

}  // namespace fenra::records
