/*
 * Turns a completed trace into the JSON that is signed and the JSON that is sent. canonical_value
 * builds the common object, canonical_bytes_for serializes it for signing, stamp_hybrid_signature
 * stores the results on the trace, and trace_wire_object adds them to the same object for sending.
 * The signature fields stay out of canonical_value, so stamping a trace does not change the bytes
 * its signatures cover.
 */
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/trace/python_canonical.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/lens/trace.hpp"

namespace fenra::lens {

namespace json = base::json;

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kAsciiControls);
}

// Exact, case-sensitive match; other text, the empty string included, throws LensValueError.
TraceLevel parse_trace_level(std::string_view text) {
  if (text == "generic") return TraceLevel::Generic;
  if (text == "detailed") return TraceLevel::Detailed;
  if (text == "full_traces") return TraceLevel::FullTraces;
  throw LensValueError("invalid trace_level " + quoted(text) +
                       "; expected one of: generic, detailed, full_traces");
}

std::string_view trace_level_word(TraceLevel level) {
  switch (level) {
    case TraceLevel::Generic:
      return "generic";
    case TraceLevel::Detailed:
      return "detailed";
    case TraceLevel::FullTraces:
      return "full_traces";
  }
  // Reached when the value is none of the three enumerators, for example after a cast from an
  // integer.
  return "generic";
}

namespace {

// An absent text becomes JSON null, so its key stays in the object and in the canonical bytes.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}


}  // namespace

// Keys are added in alphabetical order at both levels. Adding, renaming or dropping one changes
// the canonical bytes, and signatures made over the earlier form stop matching.
json::Value canonical_value(const SealedTrace& trace) {
  json::Array components;
  components.reserve(trace.components.size());
  for (const TraceComponent& c : trace.components) {
    json::Object data;
    // A payload that is not a JSON object is replaced by an empty one, so data is an object in the
    // output either way.
    if (c.data.is_object()) data = c.data.as_object();
    // The attempt number goes inside data beside the payload's own fields, which puts it under the
    // signature too.
    data.set("attempt_index", json::Value(static_cast<std::uint64_t>(c.attempt_index)));
    // A component without its own agent hash takes the one of the trace.
    components.push_back(json::Object{
        {"agent_id_hash", c.agent_id_hash.empty() ? trace.agent_id_hash : c.agent_id_hash},
        {"component_type", c.component_type},
        {"data", std::move(data)},
        {"event_type", c.event_type},
        {"timestamp", c.timestamp},
    });
  }
  json::Object out{
      {"agent_id_hash", trace.agent_id_hash},
      {"completed_at", optional_text(trace.completed_at)},
      {"components", std::move(components)},
  };
  // Unlike task_id or trace_level, an absent profile leaves its key out instead of writing null,
  // so traces without one have no trace of it in their bytes.
  if (trace.deployment_profile) out.push_back("deployment_profile", *trace.deployment_profile);
  out.push_back("started_at", trace.started_at);
  out.push_back("task_id", optional_text(trace.task_id));
  out.push_back("thought_id", trace.thought_id);
  out.push_back("trace_id", trace.trace_id);
  out.push_back("trace_level", optional_text(trace.trace_level));
  out.push_back("trace_schema_version", trace.trace_schema_version);
  return out;
}

// The canonicalizer is chosen by the rule ingest verifies with, so a trace signed here verifies
// there under its own schema label.
std::string canonical_bytes_for(const SealedTrace& trace) {
  const json::Value value = canonical_value(trace);
  if (engine::trace::canon_version_for_trace_schema(trace.trace_schema_version) ==
      engine::trace::TraceCanonicalizer::Jcs) {
    try {
      return json::jcs_canonical_bytes(value);
    } catch (const json::JcsError& e) {
      // Callers see LensValueError for a value that JCS cannot express; the Python form below is
      // outside this conversion.
      throw LensValueError(std::string("canonicalize trace: ") + e.what());
    }
  }
  return engine::trace::python_json_dumps_canonical(value);
}

// Sets the five fields together and replaces earlier values. The byte inputs are stored as base64
// and the two key ids as given.
void stamp_hybrid_signature(SealedTrace& trace, std::span<const std::uint8_t> ed25519_sig,
                            std::string_view key_id, std::span<const std::uint8_t> ml_dsa_65_sig,
                            std::span<const std::uint8_t> ml_dsa_65_public_key,
                            std::string_view pqc_key_id) {
  trace.signature = base::base64_encode(ed25519_sig);
  trace.signature_key_id = std::string(key_id);
  trace.signature_ml_dsa_65 = base::base64_encode(ml_dsa_65_sig);
  trace.pubkey_ml_dsa_65 = base::base64_encode(ml_dsa_65_public_key);
  trace.pqc_key_id = std::string(pqc_key_id);
}

json::Value trace_wire_object(const SealedTrace& trace) {
  json::Value value = canonical_value(trace);
  // A reference into value, so the fields pushed below land in the object that is returned. They
  // follow the canonical keys, and an unset one is left out.
  json::Object& out = value.as_object();
  if (trace.signature) out.push_back("signature", *trace.signature);
  if (trace.signature_key_id) out.push_back("signature_key_id", *trace.signature_key_id);
  if (trace.signature_ml_dsa_65) out.push_back("signature_ml_dsa_65", *trace.signature_ml_dsa_65);
  if (trace.pubkey_ml_dsa_65) out.push_back("pubkey_ml_dsa_65", *trace.pubkey_ml_dsa_65);
  if (trace.pqc_key_id) out.push_back("pqc_key_id", *trace.pqc_key_id);
  return value;
}

}  // namespace fenra::lens
