#pragma once

// Checking the hybrid signature of one received trace (Ed25519 and ML-DSA-65, both required)
// against keys from the node's own directory.
//
// The signed bytes are rebuilt from the trace's own fields: the exact trace_schema_version
// picks the layout, its major version the canonicalizer (RFC 8785 from major 3 on, the
// Python-compatible form below that). Keys come from federation_keys (the Ed25519 key of a live
// row named by signature_key_id) and from the directory record of pqc_key_id; a key the trace
// carries itself is never used.
//
// Reads only; no state between calls; every trace makes its own reads. Log events go to
// kIngestLogTarget at WARN.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/records/complete_trace.hpp"

namespace fenra::store::trace {
class TraceStore;
}

namespace fenra::engine::trace {

using store::trace::TraceStore;

inline constexpr std::string_view kIngestLogTarget = "fenra_persist::ingest";

enum class TraceCanonicalizer : std::uint8_t { PythonJsonDumps, Jcs };

// The major version is the text before the first "." (all of it without one), one leading
// "+" allowed, the rest decimal digits fitting 32 bits; 3 or more selects Jcs, anything else
// (0 to 2, or no such number) PythonJsonDumps.
TraceCanonicalizer canon_version_for_trace_schema(std::string_view trace_schema_version);

// The signed layouts. Two-field: {components, trace_level}, each component its whole wire
// object pruned (at every depth, children first) of nulls, empty strings, empty arrays and
// empty objects. Nine-field: trace_id, thought_id, task_id (null when none), agent_id_hash,
// started_at, completed_at, trace_level, trace_schema_version and components of
// {component_type, data, event_type, timestamp}. The extended nine-field layout adds
// agent_id_hash to each component (its own, else the trace's) and deployment_profile when the
// trace has one. Texts are taken as received.
base::json::Value trace_shape_two_field(const records::CompleteTrace& trace);
base::json::Value trace_shape_nine_field(const records::CompleteTrace& trace);
base::json::Value trace_shape_nine_field_extended(const records::CompleteTrace& trace);

// The bytes the trace's signature covers. Throws records::HybridVerifyError of kind Crypto
// with "canonicalize: {cause}" for a version outside the four dispatched ones ("unsupported
// schema version for verify dispatch: {version}") and for a canonicalizer failure.
std::string trace_signed_bytes(const records::CompleteTrace& trace);

// The Python-compatible canonical bytes of a layout, their SHA-256 in hex and their length:
// the diagnostics a hybrid failure logs.
struct ShapeDigest {
  std::string sha256_hex;
  std::size_t byte_len = 0;
};
ShapeDigest diagnostic_shape_digest(const base::json::Value& shape);

// The keys one batch's checks have already resolved, by key id: the checked Ed25519 key of a
// live signer row and the ML-DSA-65 key of a pqc_key_id record. A batch is most often one
// signer's, so its traces read the directory once instead of once each. Only keys that were
// found and well formed are kept; a failed read or refusal is met again by the next trace. It
// lives for one batch and one thread.
struct SignerKeyMemo {
  std::optional<std::pair<std::string, std::string>> ed25519;  // key id, checked base64 key
  std::optional<std::pair<std::string, std::string>> ml_dsa;   // pqc key id, base64 key
};

// The lower-case hex SHA-256 of a batch body as received, which only the refusal log lines
// carry: it is made the first time one asks for it, so an accepted batch (a body of megabytes)
// is never hashed for it. Borrows the body, which must outlive it; one batch, one thread.
class BodyDigest {
 public:
  static BodyDigest of_body(std::string_view body) { return BodyDigest(body, std::nullopt); }
  static BodyDigest known(std::string_view hex) { return BodyDigest({}, std::string(hex)); }
  const std::string& hex() const;

 private:
  BodyDigest(std::string_view body, std::optional<std::string> hex)
      : body_(body), hex_(std::move(hex)) {}
  std::string_view body_;
  mutable std::optional<std::string> hex_;
};

// Succeeds, or throws IngestError: of the verify kind (UnknownKey, HybridRequired,
// HybridVerify) for a trace that is not accepted, of the store kind when the signer's key
// cannot be read or is malformed in the directory.
void verify_trace_signature(const TraceStore& store, const records::CompleteTrace& trace,
                            std::string_view wire_body_sha256);
// The same check, taking the keys `memo` already holds and keeping those it resolves.
void verify_trace_signature(const TraceStore& store, const records::CompleteTrace& trace,
                            std::string_view wire_body_sha256, SignerKeyMemo& memo);
// The same, with the body's digest made only if a refusal logs it.
void verify_trace_signature(const TraceStore& store, const records::CompleteTrace& trace,
                            const BodyDigest& body_digest, SignerKeyMemo& memo);

// The log target of the event counting each trace checked against its canonical form.
inline constexpr std::string_view kCanonicalMatchLogTarget = "federation_canonical_match";

// One trace's Ed25519 signature alone, checked against the live directory key of its signer
// and the canonical bytes of its schema version, storing nothing: the post-quantum members are
// not read, so a classical-only trace passes here that ingest refuses. Throws TraceVerifyError;
// a key that cannot be read or is malformed in the directory is InvalidSignature "key lookup
// failed: {store error}".
void verify_trace_ed25519(const TraceStore& store, const records::CompleteTrace& trace);

}  // namespace fenra::engine::trace
