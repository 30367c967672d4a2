#include "fenra/engine/trace/trace_attestation.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/complete_trace.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/trace/ingest_error.hpp"
#include "fenra/engine/trace/python_canonical.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine::trace {

namespace {

namespace json = base::json;

constexpr std::string_view kTraceAttestationIdPrefix = "fenra:trace-attestation:v1:";
constexpr std::string_view kMintSkippedEvent =
    "fenra-persist: trace attestation mint skipped (#473)";

std::array<std::uint8_t, 32> sha256_of(std::string_view text) {
  return crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string trace_attestation_id(std::string_view trace_id) {
  std::string message;
  message.reserve(kTraceAttestationIdPrefix.size() + trace_id.size());
  message.append(kTraceAttestationIdPrefix).append(trace_id);
  const std::array<std::uint8_t, 32> digest = sha256_of(message);
  const std::string hex = base::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

TraceEnvelope settle_trace_envelope(json::Value inline_form, std::size_t component_count) {
  // The form is chosen, and a manifest made, by the bytes the agents' own writer gives; the write
  // keys its row by the system's canonical form, which an inline envelope hands it here.
  const std::string agent_bytes = python_json_dumps_canonical(inline_form);
  if (agent_bytes.size() <= kInlineTraceEnvelopeMaxBytes) {
    std::string canonical = json::jcs_canonicalize(inline_form);
    return TraceEnvelope{std::move(inline_form), std::move(canonical)};
  }

  const std::array<std::uint8_t, 32> digest = sha256_of(agent_bytes);
  json::Object manifest;
  manifest.push_back("schema", json::Value(kTraceManifestSchema));
  manifest.push_back("content_hash", json::Value("sha256:" + base::hex_encode(digest)));
  manifest.push_back("byte_len", json::Value(static_cast<std::uint64_t>(agent_bytes.size())));
  manifest.push_back("component_count", json::Value(static_cast<std::uint64_t>(component_count)));
  json::Object& form = inline_form.as_object();
  form.erase("trace");
  form.push_back("manifest", json::Value(std::move(manifest)));
  return TraceEnvelope{std::move(inline_form), std::nullopt};
}

records::LocalAttestationInput trace_attestation_input(std::string_view trace_id,
                                                       const std::string& signing_key_id,
                                                       TraceEnvelope envelope) {
  records::LocalAttestationInput input;
  // The typed view of this envelope: `dimension` is its one named member, the rest are kept as
  // they are; moved over rather than read, since each member is built by the caller and none
  // repeats.
  for (auto& [key, value] : envelope.value.as_object()) {
    if (key == "dimension") {
      input.attestation_envelope.dimension = value.as_string();
    } else {
      input.attestation_envelope.extra.insert_or_assign(std::move(key), std::move(value));
    }
  }
  // The typed view holds the same members, so its value has these same canonical bytes; the
  // local write takes them instead of making them again.
  input.canonical_envelope = std::move(envelope.canonical);
  input.attestation_id = trace_attestation_id(trace_id);
  input.attestation_type = "scores";
  // The agent that produced and signed the trace attests it, never the ingesting node.
  input.attesting_key_id = signing_key_id;
  input.subject_key_ids = {signing_key_id};
  input.cohort_scope = "self";
  return input;
}

namespace {

TraceEnvelope make_trace_envelope(const records::CompleteTrace& trace) {
  json::Object envelope;
  envelope.push_back("dimension", json::Value(kTraceAttestationDimension));
  envelope.push_back("trace_id", json::Value(trace.trace_id));
  envelope.push_back("agent_id_hash", json::Value(trace.agent_id_hash));
  envelope.push_back("trace", codecs::complete_trace_to_value(trace));
  return settle_trace_envelope(json::Value(std::move(envelope)), trace.components.size());
}

}  // namespace

json::Value trace_attestation_envelope(const records::CompleteTrace& trace) {
  return make_trace_envelope(trace).value;
}

records::LocalAttestationInput assemble_trace_attestation(const records::CompleteTrace& trace) {
  TraceEnvelope envelope;
  try {
    envelope = make_trace_envelope(trace);
  } catch (const json::JcsError& e) {
    throw IngestError::sign(std::string("trace attestation serialize: ") + e.what());
  }
  return trace_attestation_input(trace.trace_id, trace.signature_key_id, std::move(envelope));
}

MintCounts mint_trace_attestations(const TraceStore& store,
                                   std::span<const records::LocalAttestationInput> inputs) {
  MintCounts counts;
  if (inputs.empty()) return counts;
  std::vector<store::LocalWriteOutcome> outcomes;
  try {
    outcomes = store.insert_local_attestations(inputs);
  } catch (const records::FederationError& e) {
    // A batch the store could not take at all: every attestation of it is skipped with that.
    outcomes.assign(inputs.size(), store::LocalWriteOutcome(std::in_place_index<1>, e));
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The id the store answers is not used.
    const auto* refused = std::get_if<records::FederationError>(&outcomes.at(i));
    if (refused == nullptr) {
      ++counts.minted;
      continue;
    }
    ++counts.skipped;
    const auto& extra = inputs[i].attestation_envelope.extra;
    const auto trace_id = extra.find("trace_id");
    base::log::warn(kIngestLogTarget, kMintSkippedEvent,
                    {{"write_path", "trace_ingest"},
                     {"trace_id", trace_id != extra.end() && trace_id->second.is_string()
                                      ? trace_id->second.as_string()
                                      : std::string("?")},
                     {"reason", std::string(refused->kind_token())},
                     {"error", std::string(refused->what())}});
  }
  return counts;
}

}  // namespace fenra::engine::trace
