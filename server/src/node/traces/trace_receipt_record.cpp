/*
 * Converts receipts to and from JSON and signs byte strings through a manifest. Reading relies on
 * small accessors that throw base::Error naming the offending field, so malformed input yields an
 * exception and no half-filled receipt. Signing does not sign the given bytes directly: it puts
 * their hash in a manifest, brings that to canonical form and has the engine's local signer sign
 * the result with both of its algorithms.
 */
#include "node/traces/trace_receipt_record.hpp"

#include <span>
#include <stdexcept>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::server::routes::traces {

namespace json = base::json;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes a value already looked up; name serves only the error text.
base::Instant instant_member(const json::Value& value, std::string_view name) {
  const std::string text = text_member(value, name);
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::Error& e) {
    // The parser does not know which member it was given, so the name is added here.
    throw base::Error("field `" + std::string(name) + "`: " + e.what());
  }
}

json::Value newest_value(const Newest& newest) {
  json::Object out;
  out.push_back("trace_id", json::Value(newest.trace_id));
  out.push_back("started_at", json::Value(base::format_rfc3339(newest.started_at)));
  out.push_back("completed_at", json::Value(base::format_rfc3339(newest.completed_at)));
  return json::Value(std::move(out));
}

// "+00:00" in place of the writer's "Z".
std::string offset_text(base::Instant instant) { return base::format_rfc3339_offset(instant); }

}  // namespace

// Only absence is an error; a null member is returned like any other, which read_receipt needs for
// newest. The reference points into object and is valid only as long as that is.
const json::Value& member(const json::Object& object, std::string_view name) {
  const json::Value* value = object.find(name);
  if (value == nullptr) throw base::Error("missing field `" + std::string(name) + "`");
  return *value;
}

std::string text_member(const json::Value& value, std::string_view name) {
  if (!value.is_string()) throw base::Error("field `" + std::string(name) + "`: expected a string");
  return value.as_string();
}

const json::Object& object_of(const json::Value& value, std::string_view what) {
  if (!value.is_object()) throw base::Error(std::string(what) + ": expected an object");
  return value.as_object();
}

json::Value receipt_value(const Receipt& receipt) {
  json::Object out;
  out.push_back("agent_id_hash", json::Value(receipt.agent_id_hash));
  out.push_back("traces", json::Value(receipt.traces));
  // Written as null when there is none, because read_receipt requires the member to be present.
  // The three optional members that follow are left out instead.
  out.push_back("newest", receipt.newest ? newest_value(*receipt.newest) : json::Value(nullptr));
  if (receipt.asked_trace_id) out.push_back("asked_trace_id", json::Value(*receipt.asked_trace_id));
  if (receipt.holds_trace) out.push_back("holds_trace", json::Value(*receipt.holds_trace));
  if (receipt.nonce) out.push_back("nonce", json::Value(*receipt.nonce));
  out.push_back("read_at", json::Value(base::format_rfc3339(receipt.read_at)));
  return json::Value(std::move(out));
}

std::string write_receipt(const Receipt& receipt) {
  return json::write_compact(receipt_value(receipt));
}

Newest read_newest(const json::Value& value) {
  const json::Object& object = object_of(value, "Newest");
  return {text_member(member(object, "trace_id"), "trace_id"),
          instant_member(member(object, "started_at"), "started_at"),
          instant_member(member(object, "completed_at"), "completed_at")};
}

Receipt read_receipt(const json::Value& value) {
  // Members not looked up below are ignored, so a receipt with additional ones still reads.
  const json::Object& object = object_of(value, "Receipt");
  Receipt receipt;
  receipt.agent_id_hash = text_member(member(object, "agent_id_hash"), "agent_id_hash");
  const json::Value& traces = member(object, "traces");
  if (!traces.is_number()) throw base::Error("field `traces`: expected an integer");
  try {
    // Parsing the number's text, not a floating-point value, keeps the full unsigned 64-bit range
    // exact: 18446744073709551615 is accepted, and one more makes stoull throw.
    const std::string& digits = traces.as_number().text;
    std::size_t used = 0;
    // stoull accepts a minus sign and wraps the result, so "-1" would otherwise read as the
    // largest value.
    if (digits.empty() || digits.front() == '-') throw std::invalid_argument("sign");
    receipt.traces = std::stoull(digits, &used);
    // stoull stops at the first character it cannot use: for "3.0" or "1e3" it consumes one of
    // three, and the number is refused.
    if (used != digits.size()) throw std::invalid_argument("fraction");
  } catch (const std::exception&) {
    // Sign, fraction and overflow failures all end in this one message; the texts thrown above are
    // not passed on.
    throw base::Error("field `traces`: expected an unsigned 64-bit integer");
  }
  const json::Value& newest = member(object, "newest");
  if (!newest.is_null()) receipt.newest = read_newest(newest);
  // An optional member may be absent, but if present it must have the right type; null is refused
  // here, unlike for newest.
  if (const json::Value* asked = object.find("asked_trace_id")) {
    receipt.asked_trace_id = text_member(*asked, "asked_trace_id");
  }
  if (const json::Value* holds = object.find("holds_trace")) {
    if (!holds->is_bool()) throw base::Error("field `holds_trace`: expected a boolean");
    receipt.holds_trace = holds->as_bool();
  }
  if (const json::Value* nonce = object.find("nonce")) receipt.nonce = text_member(*nonce, "nonce");
  receipt.read_at = instant_member(member(object, "read_at"), "read_at");
  return receipt;
}

json::Value sign_object(const engine::EngineParts& engine, std::string_view bytes,
                        std::string_view label) {
  std::string key_id;
  try {
    // The LocalSigner's own Ed25519 key under its alias, as the node's identity is derived; the
    // key-store signer may be another algorithm altogether.
    key_id = engine.local_signer ? engine::derive_key_id(*engine.local_signer)
                                 : engine::federation_key_id_of(engine.services);
  } catch (const std::exception& e) {
    throw base::Error(std::string("sign_object: resolve this node's derived federation key_id: ") +
                      e.what());
  }
  // A key id may have come from the engine's services without a local signer, but that alone
  // cannot produce a signature.
  if (!engine.local_signer) throw base::Error("sign_object: this Engine has no local signer");
  json::Object manifest;
  manifest.push_back("kind", json::Value("fenra:signed-object:v1"));
  // The document carries the hash and length, not the bytes, so whoever checks it must have the
  // bytes from elsewhere.
  manifest.push_back("sha256", json::Value(base::hex_encode(crypto::sha256(bytes_of(bytes)))));
  manifest.push_back("byte_len", json::Value(static_cast<std::uint64_t>(bytes.size())));
  manifest.push_back("label", json::Value(label));
  manifest.push_back("signer_key_id", json::Value(key_id));
  // Lies inside the signed manifest, so the time cannot be altered without breaking the
  // signatures, and signing the same bytes at another instant gives another manifest.
  manifest.push_back("signed_at", json::Value(offset_text(base::Instant::now())));
  json::Value manifest_value(std::move(manifest));
  std::string canonical;
  try {
    // Canonical form fixes member order and spacing, so a verifier can rebuild the exact signed
    // bytes from the parsed manifest, however the document was laid out in transit.
    canonical = json::jcs_canonicalize(manifest_value);
  } catch (const std::exception& e) {
    throw base::Error(std::string("jcs (rfc 8785): ") + e.what());
  }
  // Both signatures come from this one call over the canonical manifest; the caller's bytes are
  // bound to them through the sha256 member.
  const records::HybridSignature signature = engine.local_signer->sign_hybrid(bytes_of(canonical));
  json::Object document;
  // Moved only now, since canonicalisation above still needed the value; the manifest sent is the
  // very one that was signed.
  document.push_back("manifest", std::move(manifest_value));
  document.push_back("scrub_signature_classical",
                     json::Value(base::base64_encode(signature.classical.signature)));
  document.push_back("scrub_signature_pqc",
                     json::Value(base::base64_encode(signature.pqc.signature)));
  return json::Value(std::move(document));
}

}  // namespace fenra::server::routes::traces
