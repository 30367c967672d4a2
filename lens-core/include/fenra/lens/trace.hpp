#pragma once

// One agent thought as the lens core captures it: the component events a host feeds in, the
// trace record they fold into, its canonical signing bytes, the signature stamp, and the wire
// object a trace batch carries.
//
// What is signed: Ed25519 over the canonical bytes; ML-DSA-65 over the canonical bytes followed
// by that Ed25519 signature. Neither covers the signature members, the key ids or the batch.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::lens {

// How much of a trace's content a step keeps. Wire words "generic", "detailed", "full_traces".
enum class TraceLevel : std::uint8_t { Generic, Detailed, FullTraces };

// A refusal of bad input; the Python surface raises it as ValueError with what().
class LensValueError : public base::Error {
 public:
  explicit LensValueError(std::string message) : Error(std::move(message)) {}
};

// The three words exactly (case-sensitive, no trimming); anything else throws LensValueError
// "invalid trace_level \"{value}\"; expected one of: generic, detailed, full_traces" with the
// value quoted and escaped.
TraceLevel parse_trace_level(std::string_view text);
std::string_view trace_level_word(TraceLevel level);

// `text` between double quotes, with backslash escapes for quotes, backslashes and control
// characters: the form refusals quote a value in.
std::string quoted(std::string_view text);

// One event of the agent's reasoning stream, as the host handed it in.
struct ComponentEvent {
  std::string event_type;
  std::string thought_id;
  std::string timestamp;
  std::string agent_id_hash;
  std::optional<std::string> task_id;
  std::optional<std::string> trace_level;
  base::json::Value data = base::json::Object{};
};

struct TraceComponent {
  std::string timestamp;
  std::string agent_id_hash;
  base::json::Value data;
  std::uint32_t attempt_index = 0;
  std::string component_type;
  std::string event_type;  // without the "ReasoningEvent." prefix
};

struct SealedTrace {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> trace_level;
  std::string trace_schema_version = "3.0.0";
  std::vector<TraceComponent> components;
  std::optional<base::json::Value> deployment_profile;
  // The signature members: all absent until the stamp, all present after it.
  std::optional<std::string> signature;
  std::optional<std::string> signature_key_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
};

// The trace as its canonical JSON object (no signature member). Never fails.
base::json::Value canonical_value(const SealedTrace& trace);

// The canonical signing bytes: RFC 8785 for a schema major version above 2, else the agents'
// writer form (sorted keys, no white space, non-ASCII escaped). Throws LensValueError
// "canonicalize trace: jcs (rfc 8785): {cause}".
std::string canonical_bytes_for(const SealedTrace& trace);

// Writes the five signature members (standard base64 with padding for the byte values).
void stamp_hybrid_signature(SealedTrace& trace, std::span<const std::uint8_t> ed25519_sig,
                            std::string_view key_id, std::span<const std::uint8_t> ml_dsa_65_sig,
                            std::span<const std::uint8_t> ml_dsa_65_public_key,
                            std::string_view pqc_key_id);

// The canonical value plus the present signature members: what a batch event carries.
base::json::Value trace_wire_object(const SealedTrace& trace);

}  // namespace fenra::lens
