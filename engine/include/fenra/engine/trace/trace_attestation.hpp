#pragma once

// The trace attestation: one local self-attestation per ingested trace, in the name of the agent
// that signed it, whose envelope (dimension "trace:complete:v1") carries the scrubbed trace, or
// for a trace too large to hold inline a manifest committing to it by hash and length. Its id is
// a pure function of the trace id, so minting the same trace twice yields the same id.
//
// Assembly is pure; the mint hands the whole batch to the store's batched local write (one
// commit, each attestation checked and kept or refused on its own) and counts refusals instead
// of failing. Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/records/complete_trace.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::engine::trace {

inline constexpr std::string_view kTraceAttestationDimension = "trace:complete:v1";
inline constexpr std::string_view kTraceManifestSchema = "trace_manifest:v1";
// The largest canonical inline envelope kept inline; one byte more is attested by manifest.
inline constexpr std::size_t kInlineTraceEnvelopeMaxBytes = 1048576;

// The 36-character id: the first 16 bytes of SHA-256("fenra:trace-attestation:v1:" + trace id)
// as lower-case hex in 8-4-4-4-12 groups. No version or variant bits.
std::string trace_attestation_id(std::string_view trace_id);

// An envelope and, for the inline form, its RFC 8785 bytes (the one canonical pass, which
// decides the form and is what a manifest commits to). A manifest form's bytes are left to the
// write: they are not those of the inline form.
struct TraceEnvelope {
  base::json::Value value;
  std::optional<std::string> canonical;
};

// Settles the form of an envelope built inline (an object whose `trace` member holds the trace
// of `component_count` components): kept, with its RFC 8785 text for the write, when the agents'
// writer form of it (python_json_dumps_canonical) is at most kInlineTraceEnvelopeMaxBytes, else
// `trace` replaced by the manifest of that writer text. Throws base::json::JcsError when a kept
// inline form has no RFC 8785 text.
TraceEnvelope settle_trace_envelope(base::json::Value inline_form, std::size_t component_count);

// The local attestation of the trace `trace_id` whose envelope is `envelope`, about the key the
// trace was signed under: that key attests and is the one subject, scope "self", type "scores",
// nothing signed (the local write defers it). Ingest and the projection backfill both mint
// through here, so the two make the same row for one trace.
records::LocalAttestationInput trace_attestation_input(std::string_view trace_id,
                                                       const std::string& signing_key_id,
                                                       TraceEnvelope envelope);

// The envelope of `trace` (the scrubbed copy): the inline form when its agents' writer text is at
// most kInlineTraceEnvelopeMaxBytes, else the manifest form describing that text.
base::json::Value trace_attestation_envelope(const records::CompleteTrace& trace);

// The local attestation of one scrubbed trace: attested and subject key are the trace's own
// signer, scope "self", type "scores", nothing signed (the local write defers it), the envelope's
// RFC 8785 bytes handed on for the inline form. Throws IngestError::sign ("trace attestation
// serialize: ...").
records::LocalAttestationInput assemble_trace_attestation(const records::CompleteTrace& trace);

struct MintCounts {
  std::uint64_t minted = 0;
  std::uint64_t skipped = 0;

  bool operator==(const MintCounts&) const = default;
};

// Appends the inputs through the store's batched local write, in order. A refusal or store
// failure of an input is one WARN event and one skip, in input order, and leaves the other
// inputs stored; never throws for it.
MintCounts mint_trace_attestations(const TraceStore& store,
                                   std::span<const records::LocalAttestationInput> inputs);

}  // namespace fenra::engine::trace
