/*
 * Rebuilds the byte string that a trace's signer signed and checks the trace's signatures over it
 * with keys read from the store. The schema version picks one of three JSON shapes and one of two
 * canonical encodings. verify_trace_signature applies the strict hybrid policy, logs refusals and
 * reports them as IngestError, while verify_trace_ed25519 checks the Ed25519 signature alone and
 * reports TraceVerifyError. Both resolve the signer's key before building the bytes, so an unknown
 * signer is reported ahead of an unsupported version. A SignerKeyMemo owned by the caller carries
 * resolved keys from one trace to the next.
 */
#include "fenra/engine/trace/trace_signature.hpp"

#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/deployment_profile.hpp"
#include "fenra/codecs/trace_component.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/trace/ingest_error.hpp"
#include "fenra/engine/trace/ingest_pipeline.hpp"
#include "fenra/engine/trace/python_canonical.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::engine::trace {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using records::CompleteTrace;
using records::HybridVerifyError;

// Limits how many key ids the unknown-key warning asks the store for; the count is logged beside
// them as its own field.
constexpr std::size_t kMissSampleLimit = 5;
constexpr std::size_t kSignaturePrefixChars = 16;

constexpr std::string_view kUnknownKeyEvent = "fenra-persist: verify_unknown_key — lookup miss";
constexpr std::string_view kHybridRequiredEvent =
    "fenra-persist: verify_hybrid_required — Full-mode classical-only trace REJECTED at "
    "admission (#225 trace-tier hard cut)";
constexpr std::string_view kHybridFailedEvent =
    "fenra-persist: verify_hybrid_failed — hybrid (Ed25519 + ML-DSA-65) verify rejected the trace";

// Copies nothing: the span points into the caller's text, which must outlive it. This is why
// messages are kept in named locals before they are verified.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sha256_hex(std::string_view text) {
  const auto digest = crypto::sha256(bytes_of(text));
  return base::hex_encode(digest);
}

// Removes nulls, empty strings, empty arrays and empty objects below `value`, children first,
// so a container emptied by the pruning is itself removed. False and zero stay.
bool prunable(const Value& value) {
  // Looks at one level only. pruned() asks after a child has been rebuilt, which is what lets
  // nested emptiness collapse upwards.
  switch (value.type()) {
    case base::json::Type::Null:
      return true;
    case base::json::Type::String:
      return value.as_string().empty();
    case base::json::Type::Array:
      return value.as_array().empty();
    case base::json::Type::Object:
      return value.as_object().empty();
    default:
      return false;
  }
}

// The parent applies the test, so the outermost value is returned even when it ends up empty. For
// example {"a":{"b":null},"c":0} first turns a into {}, then drops it, and gives {"c":0}.
Value pruned(const Value& value) {
  if (value.is_array()) {
    Array out;
    for (const Value& element : value.as_array()) {
      Value kept = pruned(element);
      // A dropped element closes the gap: [1,null,2] becomes [1,2], so positions in the result
      // need not match the input.
      if (!prunable(kept)) out.push_back(std::move(kept));
    }
    return out;
  }
  if (value.is_object()) {
    Object out;
    for (const auto& [key, member] : value.as_object()) {
      Value kept = pruned(member);
      if (!prunable(kept)) out.push_back(key, std::move(kept));
    }
    return out;
  }
  return value;
}

// Copies the members in the order the component holds them. Nulls and empty values stay, unlike in
// the two-field shape, which prunes them.
Value data_value(const records::TraceComponent& component) {
  Object data;
  for (const auto& [key, member] : component.data) data.push_back(key, member);
  return data;
}

// Serves 2.7.0 with extended false, and 2.7.9 and 3.0.0 with it true. The extended form adds
// agent_id_hash to each component and, when the trace has one, a deployment_profile. Signatures
// cover these names and values exactly, so renaming a key, dropping one or writing a value in
// another form makes traces already signed this way fail.
Value nine_field(const CompleteTrace& trace, bool extended) {
  Array components;
  components.reserve(trace.components.size());
  for (const records::TraceComponent& component : trace.components) {
    Object c;
    if (extended) {
      // A component without its own hash takes the trace's, so the key is present in each extended
      // component.
      c.push_back("agent_id_hash",
                  component.agent_id_hash ? *component.agent_id_hash : trace.agent_id_hash);
    }
    c.push_back("component_type", records::word(component.component_type));
    c.push_back("data", data_value(component));
    c.push_back("event_type", records::word(component.event_type));
    // The timestamp goes in as its text. Formatting the instant afresh, say with +00:00 in place
    // of Z, would give other signed bytes for the same moment.
    c.push_back("timestamp", component.timestamp.text);
    components.push_back(std::move(c));
  }
  Object shape;
  shape.push_back("agent_id_hash", trace.agent_id_hash);
  shape.push_back("completed_at", trace.completed_at.text);
  shape.push_back("components", std::move(components));
  if (extended && trace.deployment_profile) {
    shape.push_back("deployment_profile",
                    codecs::deployment_profile_value(*trace.deployment_profile));
  }
  shape.push_back("started_at", trace.started_at.text);
  // Written as an explicit null when absent, whereas an absent deployment_profile leaves its key
  // out. The two forms produce different bytes, so they can't be swapped.
  shape.push_back("task_id", trace.task_id ? Value(*trace.task_id) : Value(nullptr));
  shape.push_back("thought_id", trace.thought_id);
  shape.push_back("trace_id", trace.trace_id);
  shape.push_back("trace_level", records::word(trace.trace_level));
  shape.push_back("trace_schema_version", trace.trace_schema_version);
  return shape;
}

// Logs the id as text, as hex and with its length, because ids that look alike in print can differ
// in bytes: "ab" followed by a space shows up as 616220 with length 3.
void log_unknown_key(const TraceStore& store, const CompleteTrace& trace,
                     const BodyDigest& body_digest) {
  const std::string& id = trace.signature_key_id;
  std::optional<LiveKeySample> sample;
  try {
    sample = store.sample_public_keys(kMissSampleLimit);
  } catch (const std::exception&) {
    // The report only helps an operator see what the directory holds; its failure changes
    // nothing and the two fields are left out.
  }
  const std::string id_hex = base::hex_encode(bytes_of(id));
  std::vector<base::log::Field> fields = {{"envelope_signer_id", id},
                                          {"looked_up_id_bytes_hex", id_hex},
                                          {"looked_up_id_byte_len", id.size()},
                                          {"wire_body_sha256", body_digest.hex()}};
  // Declared outside the block so that the text lives until the emit below, whether or not a field
  // copies it.
  std::string listed;
  if (sample) {
    Array ids;
    for (const std::string& key_id : sample->key_ids) ids.push_back(key_id);
    listed = base::json::write_compact(Value(std::move(ids)));
    fields.emplace_back("accord_public_keys_size", sample->count);
    fields.emplace_back("accord_public_keys_sample", listed);
  }
  base::log::emit(base::log::Level::kWarn, kIngestLogTarget, kUnknownKeyEvent, fields);
}

// Digests both the nine-field and the two-field shape, whatever version the trace declares, so an
// operator can compare them with what the signer hashed. Both use the Python encoding and the
// unextended nine-field form, so for a 2.7.9 or 3.0.0 trace neither digest need match the bytes
// that were verified.
void log_hybrid_failed(const CompleteTrace& trace, const BodyDigest& body_digest,
                       std::string_view token) {
  const ShapeDigest nine = diagnostic_shape_digest(trace_shape_nine_field(trace));
  const ShapeDigest two = diagnostic_shape_digest(trace_shape_two_field(trace));
  // The first 16 characters, not bytes: base64 is ASCII, but a garbled signature need not be.
  std::size_t end = 0;
  // Each pass takes one byte and then the UTF-8 continuation bytes (10xxxxxx) after it, so the cut
  // never splits a sequence. E2 82 AC counts as one character and moves end by three. A signature
  // shorter than the limit is taken whole.
  for (std::size_t chars = 0; end < trace.signature.size() && chars < kSignaturePrefixChars;
       ++chars) {
    ++end;
    while (end < trace.signature.size() &&
           (static_cast<unsigned char>(trace.signature[end]) & 0xC0) == 0x80) {
      ++end;
    }
  }
  const std::string prefix = trace.signature.substr(0, end);
  base::log::warn(kIngestLogTarget, kHybridFailedEvent,
                  {{"envelope_signer_id", trace.signature_key_id},
                   {"wire_body_sha256", body_digest.hex()},
                   {"hybrid_error", token},
                   {"canonical_9field_sha256", nine.sha256_hex},
                   {"canonical_2field_sha256", two.sha256_hex},
                   {"canonical_9field_bytes_len", nine.byte_len},
                   {"canonical_2field_bytes_len", two.byte_len},
                   {"signature_b64_prefix", prefix}});
}

// The Ed25519 key of the live row, as 44 characters of standard base64 re-encoded from its
// 32 decoded bytes. A malformed stored key is the directory's fault, so it fails as a store
// error, never as the trace's.
std::string signer_key(std::string_view stored) {
  std::vector<std::uint8_t> key;
  try {
    key = base::base64_decode(stored);
  } catch (const base::EncodingError& e) {
    throw store::StoreError::backend(std::string("public_key_base64 decode: ") + e.what());
  }
  if (key.size() != crypto::kEd25519PublicKeyBytes) {
    throw store::StoreError::backend("public_key_base64 wrong length: got " +
                                     std::to_string(key.size()) + ", expected 32");
  }
  // Decompression is the only test: a small-order key decodes, and the verification refuses
  // every signature under it.
  if (!crypto::ed25519_point_decompresses(key)) {
    throw store::StoreError::backend(
        "public_key parse: not a valid Ed25519 point (it does not decompress)");
  }
  // Returned as text because the hybrid verifier is given the key in base64; verify_trace_ed25519
  // decodes it back to bytes.
  return base::base64_encode(key);
}

// A trace signature in standard padded base64, or URL-safe without or with padding, tried in
// that order; the last decoder's complaint is the one reported.
std::vector<std::uint8_t> trace_signature_bytes(const std::string& text) {
  using base::Base64Alphabet;
  using base::Base64Padding;
  std::string reason;
  // The two alphabets differ only in + and / against - and _, so an unpadded signature containing
  // none of these decodes on the second try.
  for (const auto& [alphabet, padding] :
       {std::pair{Base64Alphabet::kStandard, Base64Padding::kPadded},
        std::pair{Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded},
        std::pair{Base64Alphabet::kUrlSafe, Base64Padding::kPadded}}) {
    try {
      return base::base64_decode(text, alphabet, padding);
    } catch (const base::Error& e) {
      reason = e.what();
    }
  }
  throw TraceVerifyError::invalid_signature("signature base64 decode: " + reason);
}

// The ML-DSA-65 key, from the directory record of pqc_key_id only; none for a classical-only
// trace.
std::optional<std::string> pqc_key(const TraceStore& store, const CompleteTrace& trace) {
  // A classical-only trace isn't refused here. The verifier is then called without ML-DSA material
  // and its strict policy decides.
  if (!trace.signature_ml_dsa_65) return std::nullopt;
  if (!trace.pqc_key_id) {
    throw IngestError::verify(TraceVerifyError::unknown_key(
        "trace carries a PQC signature but no pqc_key_id — the pubkey is resolved from the "
        "directory and is never taken from the payload (#789)"));
  }
  const std::string& id = *trace.pqc_key_id;
  std::optional<records::KeyRecord> record;
  try {
    record = store.directory().lookup_public_key(id);
  } catch (const records::FederationError& e) {
    // A failed directory read refuses the trace as a hybrid verification error, whereas a failed
    // Ed25519 lookup in verify_trace_signature is reported as a store error.
    throw IngestError::verify(TraceVerifyError::hybrid_verify(
        "pqc pubkey directory read failed for " + id + ": " + e.what()));
  }
  // A missing record and a record without an ML-DSA-65 key end in the same refusal.
  if (!record || !record->pubkey_ml_dsa_65_base64) {
    throw IngestError::verify(TraceVerifyError::unknown_key(
        "pqc_key_id " + id +
        " has no ML-DSA-65 pubkey in the federation directory — refusing rather than falling "
        "back to the pubkey the payload nominates (#789)"));
  }
  return *record->pubkey_ml_dsa_65_base64;
}

}  // namespace

// Reads the text before the first dot, or the whole text if there is none, as the major version; 3
// and above select JCS. "3.0.0" and "+3.1" give Jcs, while "2.7.9", "v3" and an empty string give
// PythonJsonDumps. Malformed input never throws.
TraceCanonicalizer canon_version_for_trace_schema(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  // std::from_chars accepts no plus sign, so one is removed first. A second one, as in "++3",
  // fails the digit test below.
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  std::uint32_t value = 0;
  if (major.empty()) return TraceCanonicalizer::PythonJsonDumps;
  for (char c : major) {
    if (c < '0' || c > '9') return TraceCanonicalizer::PythonJsonDumps;
  }
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  // With only digits left, this catches a major too large for 32 bits: "4294967296" falls back to
  // the Python form.
  if (ec != std::errc() || end != major.data() + major.size()) {
    return TraceCanonicalizer::PythonJsonDumps;
  }
  return value >= 3 ? TraceCanonicalizer::Jcs : TraceCanonicalizer::PythonJsonDumps;
}

// Used for 2.7.legacy. Components come from the component codec and are pruned, whereas the
// nine-field shapes assemble theirs field by field and keep nulls and empty values.
Value trace_shape_two_field(const CompleteTrace& trace) {
  Array components;
  components.reserve(trace.components.size());
  for (const records::TraceComponent& component : trace.components) {
    // The array keeps every component, even one pruned to {}.
    components.push_back(pruned(codecs::trace_component_value(component)));
  }
  Object shape;
  shape.push_back("components", std::move(components));
  shape.push_back("trace_level", records::word(trace.trace_level));
  return shape;
}

Value trace_shape_nine_field(const CompleteTrace& trace) { return nine_field(trace, false); }

Value trace_shape_nine_field_extended(const CompleteTrace& trace) {
  return nine_field(trace, true);
}

// Versions are matched as exact strings, so "3.0" or "2.7.1" is refused even though
// canon_version_for_trace_schema would name an encoding for it. A new version needs a branch here
// and an entry in the list that verify_trace_ed25519 checks.
std::string trace_signed_bytes(const CompleteTrace& trace) {
  const std::string& version = trace.trace_schema_version;
  Value shape;
  if (version == "2.7.legacy") {
    shape = trace_shape_two_field(trace);
  } else if (version == "2.7.0") {
    shape = trace_shape_nine_field(trace);
  } else if (version == "2.7.9" || version == "3.0.0") {
    shape = trace_shape_nine_field_extended(trace);
  } else {
    throw HybridVerifyError::crypto(
        "canonicalize: unsupported schema version for verify dispatch: " + version);
  }
  // The three 2.7 versions have major 2 and take the Python form; of the versions accepted above,
  // only 3.0.0 goes on to JCS.
  if (canon_version_for_trace_schema(version) == TraceCanonicalizer::PythonJsonDumps) {
    return python_json_dumps_canonical(shape);
  }
  try {
    return base::json::jcs_canonicalize(shape);
  } catch (const base::json::JcsError& e) {
    // Rethrown as the type both verification functions catch, so a value JCS can't encode becomes
    // a refusal of the trace.
    throw HybridVerifyError::crypto(std::string("canonicalize: ") + e.what());
  }
}

ShapeDigest diagnostic_shape_digest(const Value& shape) {
  const std::string bytes = python_json_dumps_canonical(shape);
  return {sha256_hex(bytes), bytes.size()};
}

// Hashes the body on first use and keeps the result. Verification asks for it only when logging a
// refusal, so a trace that passes doesn't pay for the hash.
const std::string& BodyDigest::hex() const {
  if (!hex_) hex_ = wire_body_sha256(body_);
  return *hex_;
}

// For a single trace whose body digest is already known. The memo starts empty, so the keys are
// read anew on each call.
void verify_trace_signature(const TraceStore& store, const CompleteTrace& trace,
                            std::string_view wire_body_sha256) {
  SignerKeyMemo memo;
  verify_trace_signature(store, trace, BodyDigest::known(wire_body_sha256), memo);
}

void verify_trace_signature(const TraceStore& store, const CompleteTrace& trace,
                            std::string_view wire_body_sha256, SignerKeyMemo& memo) {
  verify_trace_signature(store, trace, BodyDigest::known(wire_body_sha256), memo);
}

// Returning normally means the trace is accepted; refusals leave as exceptions. The memo spares
// lookups over a run of traces, but a key that changes in the store isn't noticed while its id
// stays memoized, so the memo's lifetime bounds how stale a key can be.
void verify_trace_signature(const TraceStore& store, const CompleteTrace& trace,
                            const BodyDigest& body_digest, SignerKeyMemo& memo) {
  // 1. The signer's Ed25519 key, looked up exactly as sent.
  if (!memo.ed25519 || memo.ed25519->first != trace.signature_key_id) {
    std::optional<std::string> stored;
    std::string checked;
    try {
      stored = store.lookup_public_key(trace.signature_key_id);
      // Checked inside the same try as the lookup, so a malformed stored key also surfaces as a
      // store error.
      if (stored) checked = signer_key(*stored);
    } catch (const store::StoreError& e) {
      throw IngestError::store(e);
    }
    if (!stored) {
      log_unknown_key(store, trace, body_digest);
      throw IngestError::verify(TraceVerifyError::unknown_key(trace.signature_key_id));
    }
    // Filled only after the key has been found and checked, so a miss or a bad key is looked up
    // again for the next trace.
    memo.ed25519.emplace(trace.signature_key_id, std::move(checked));
  }
  const std::string& ed25519_key = memo.ed25519->second;
  std::optional<std::string> ml_dsa_key;
  // The memo counts only when the trace carries both the ML-DSA signature and a key id; other
  // combinations go to pqc_key, which returns none or refuses.
  if (trace.signature_ml_dsa_65 && trace.pqc_key_id && memo.ml_dsa &&
      memo.ml_dsa->first == *trace.pqc_key_id) {
    ml_dsa_key = memo.ml_dsa->second;
  } else {
    ml_dsa_key = pqc_key(store, trace);
    // Dereferencing pqc_key_id is valid here: pqc_key returns a key only after finding that id
    // present.
    if (ml_dsa_key) memo.ml_dsa.emplace(*trace.pqc_key_id, *ml_dsa_key);
  }

  try {
    // Built inside the try so that an unsupported version or a canonicalization failure is logged
    // and refused like a failed verification.
    const std::string message = trace_signed_bytes(trace);
    std::optional<std::string_view> ml_dsa_signature;
    if (trace.signature_ml_dsa_65) ml_dsa_signature = *trace.signature_ml_dsa_65;
    std::optional<std::string_view> ml_dsa_pubkey;
    if (ml_dsa_key) ml_dsa_pubkey = *ml_dsa_key;
    records::verify_hybrid_signature(bytes_of(message), trace.signature, ml_dsa_signature,
                                     ed25519_key, ml_dsa_pubkey, records::HybridPolicy::strict(),
                                     std::nullopt);
  } catch (const HybridVerifyError& e) {
    // This kind gets its own event and error; the other kinds share the path below, which passes
    // only the error's code on.
    if (e.kind() == HybridVerifyError::Kind::HybridPendingRejected) {
      base::log::warn(kIngestLogTarget, kHybridRequiredEvent,
                      {{"envelope_signer_id", trace.signature_key_id},
                       {"wire_body_sha256", body_digest.hex()},
                       {"trace_id", trace.trace_id}});
      throw IngestError::verify(TraceVerifyError::hybrid_required());
    }
    log_hybrid_failed(trace, body_digest, e.code());
    // The refusal's own text stays here: the token says enough to the sender.
    throw IngestError::verify(TraceVerifyError::hybrid_verify(std::string(e.code())));
  }
}

// Checks the Ed25519 signature only: ML-DSA fields aren't consulted and no memo is kept. The steps
// run from key to signature decoding, version and bytes, and the first failure decides the error.
void verify_trace_ed25519(const TraceStore& store, const CompleteTrace& trace) {
  std::vector<std::uint8_t> public_key;
  try {
    const std::optional<std::string> stored = store.lookup_public_key(trace.signature_key_id);
    if (!stored) throw TraceVerifyError::unknown_key(trace.signature_key_id);
    public_key = base::base64_decode(signer_key(*stored));
  } catch (const store::StoreError& e) {
    // Callers of this function see store failures, including a malformed stored key, as an invalid
    // signature with the cause in the text.
    throw TraceVerifyError::invalid_signature(std::string("key lookup failed: ") + e.what());
  }
  const std::vector<std::uint8_t> signature = trace_signature_bytes(trace.signature);
  if (signature.size() != crypto::kEd25519SignatureBytes) {
    throw TraceVerifyError::invalid_signature("expected 64-byte signature, got " +
                                              std::to_string(signature.size()));
  }
  const std::string& version = trace.trace_schema_version;
  // Repeats the versions trace_signed_bytes accepts, so that an unsupported one gets its own error
  // instead of a canonicalization error. The two lists must change together.
  if (version != "2.7.legacy" && version != "2.7.0" && version != "2.7.9" && version != "3.0.0") {
    throw TraceVerifyError::unsupported_schema_version(version);
  }
  // Emitted before the signature is checked, so this line shows a supported version and not a
  // verified trace.
  base::log::info(kCanonicalMatchLogTarget, "federation_canonical_match_total",
                  {{"wire", version}, {"trace_id", trace.trace_id}});
  std::string message;
  try {
    message = trace_signed_bytes(trace);
  } catch (const HybridVerifyError& e) {
    throw TraceVerifyError::canonicalization(e.what());
  }
  if (!crypto::ed25519_verify(public_key, bytes_of(message), signature)) {
    throw TraceVerifyError::signature_mismatch();
  }
}

}  // namespace fenra::engine::trace
