#pragma once

// One step of an agent's reasoning about a single thought, as a complete trace carries it in
// its `components`, and the timestamp type of the trace records.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::records {

// Which kind of reasoning step a component is. Lower-case words; Unknown ("unknown") also
// stands for every word that is not one of the first eight.
enum class ComponentType : std::uint8_t {
  Observation,
  Context,
  Rationale,
  Conscience,
  Action,
  VerbSecondPass,
  LlmCall,
  DeferralRouted,
  Unknown,
};
inline constexpr std::array<std::string_view, 9> kComponentTypeWords = {
    "observation",      "context",  "rationale",       "conscience", "action",
    "verb_second_pass", "llm_call", "deferral_routed", "unknown"};

std::string_view word(ComponentType type);

// A trace timestamp keeps the text it arrived in beside the instant it denotes: signatures are
// made over the text, so every writer emits the text byte for byte and never reformats it.
struct TraceTimestamp {
  std::string text;
  base::Instant instant;

  // Throws base::InstantParseError (base::parse_rfc3339_strict) when `text` does not parse.
  static TraceTimestamp parse(std::string_view text);

  bool operator==(const TraceTimestamp&) const = default;
};

struct TraceComponent {
  ComponentType component_type{};
  ReasoningEventType event_type{};  // independent of component_type: no pairing is enforced
  TraceTimestamp timestamp;
  // The event's payload, opaque here: members ordered by key, numbers with their exact text.
  std::map<std::string, base::json::Value> data;
  std::optional<std::string> agent_id_hash;  // free text

  bool operator==(const TraceComponent&) const = default;
};

}  // namespace fenra::records
