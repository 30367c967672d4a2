/*
 * Turns a body and its header fields into signed envelope bytes, and offers the same two-step
 * hybrid signature for other messages. Building fills an envelope, picks a signer, signs, encodes
 * and then measures the result. Signing takes a canonical preimage, signs it with Ed25519, then
 * signs preimage plus that signature with ML-DSA-65, so the second signature also covers the first
 * and the order cannot be swapped. Nothing here keeps state between calls; a failed step is
 * rethrown as an EdgeError or HybridSignError whose text names the step.
 */
#include "fenra/edge/envelope_signing.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "fenra/base/byte_text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge {

namespace json = base::json;
using records::EdgeEnvelope;

namespace {

// Views the text without copying it, so the text must outlive the span and stay unmodified while
// it is in use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

EnvelopeNonce new_envelope_nonce() { return crypto::random_uuid_v4_bytes(); }

namespace {

// The preimage of `envelope`, whose body is lent for the call and given back: the rest of the
// envelope goes through its value tree, the body straight from its text (a chunk body is a long
// byte array, and a tree would hold a node per byte).
std::string preimage_of(EdgeEnvelope& envelope) {
  std::string body = std::exchange(envelope.body, "null");
  json::Value value;
  try {
    value = codecs::edge_envelope_value(envelope);
  } catch (const std::exception& e) {
    // The body goes back on the failure path too: the envelope belongs to the caller and must not
    // be left holding "null".
    envelope.body = std::move(body);
    throw EdgeError::config(std::string("envelope to_value: ") + e.what());
  }
  envelope.body = std::move(body);
  try {
    // The restored text supplies the "body" member, in place of the "null" that the tree still
    // holds.
    return json::jcs_canonical_object_unsigned_with(value.as_object(), "body", envelope.body);
  } catch (const json::ParseError& e) {
    throw EdgeError::config(std::string("envelope to_value: ") + e.what());
  } catch (const json::JcsError& e) {
    throw EdgeError::config(std::string("canonicalize: ") + e.what());
  }
}

}  // namespace

// Works on a copy because preimage_of swaps the body out for a moment. That costs a second body in
// memory, which sign_envelope avoids by passing the envelope it already owns.
std::string envelope_signing_preimage(const EdgeEnvelope& envelope) {
  EdgeEnvelope copy = envelope;
  return preimage_of(copy);
}

// SHA-256 over the body text exactly as held, with no canonicalising: {"a":1} and {"a": 1} give
// different digests.
BodyDigest body_digest(const EdgeEnvelope& envelope) {
  return crypto::sha256(bytes_of(envelope.body));
}

// Refuses a signer without a post-quantum key before signing anything, so no envelope leaves here
// with a classical signature alone. Signer failures surface as Persist errors, preimage failures
// as Config errors.
EdgeEnvelope sign_envelope(EdgeEnvelope envelope, const records::LocalSigner& signer) {
  if (!signer.local_pqc_public_key_b64()) {
    throw EdgeError::persist("sign_envelope: signer " + signer.key_id() +
                             " has no ML-DSA-65 (PQC) half — every signature is the FULL "
                             "Ed25519 + ML-DSA-65 hybrid, no fallback (FenraEdge#425)");
  }
  // Earlier signatures are dropped before the preimage is taken, so signing an already signed
  // envelope starts from the same state as signing a fresh one.
  envelope.signature.clear();
  envelope.signature_pqc.reset();
  // The post-quantum input is the preimage with the classical signature after it: the
  // signature is appended to the preimage's own buffer rather than both copied into another (a
  // bulk body's preimage is a megabyte).
  std::string preimage = preimage_of(envelope);
  crypto::Ed25519Signature classical{};
  try {
    classical = signer.sign_classical(bytes_of(preimage));
  } catch (const std::exception& e) {
    throw EdgeError::persist(std::string("classical sign: ") + e.what());
  }
  // The raw signature bytes are appended, not their base64 text: a 1000-byte preimage with the
  // 64-byte Ed25519 signature makes a 1064-byte post-quantum input.
  preimage.append(reinterpret_cast<const char*>(classical.data()), classical.size());
  std::vector<std::uint8_t> pqc;
  try {
    pqc = signer.sign_pqc(bytes_of(preimage));
  } catch (const std::exception& e) {
    throw EdgeError::persist(std::string("pqc sign: ") + e.what());
  }
  // Both fields are set only once both signatures exist.
  envelope.signature = base::base64_encode(classical);
  envelope.signature_pqc = base::base64_encode(pqc);
  return envelope;
}

namespace {

constexpr std::string_view kNoPqcHalf =
    "has no ML-DSA-65 (PQC) half — every signature is the FULL Ed25519 + ML-DSA-65 hybrid, no "
    "fallback";

// Lays out message then raw classical signature, the same order sign_envelope uses. It has to
// copy, since the message is only borrowed and cannot be appended to.
std::vector<std::uint8_t> bound_input(std::span<const std::uint8_t> message,
                                      const crypto::Ed25519Signature& classical) {
  std::vector<std::uint8_t> bound(message.begin(), message.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  return bound;
}

}  // namespace

// Signs classically first and looks for the post-quantum half afterwards, so an Ed25519 failure is
// reported ahead of a missing half. The label appears only in the missing-half error.
HybridSignatureTexts hybrid_sign(std::string_view label, const records::LocalSigner& signer,
                                 std::span<const std::uint8_t> message) {
  crypto::Ed25519Signature classical{};
  try {
    classical = signer.sign_classical(message);
  } catch (const std::exception& e) {
    throw HybridSignError(std::string("ed25519: ") + e.what());
  }
  HybridSignatureTexts texts;
  texts.classical = base::base64_encode(classical);
  if (!signer.pqc_signer()) {
    throw HybridSignError(std::string(label) + ": signer " + signer.key_id() + " " +
                          std::string(kNoPqcHalf) + "; provision the PQC half (FenraEdge#425)");
  }
  try {
    texts.pqc = base::base64_encode(signer.sign_pqc(bound_input(message, classical)));
  } catch (const std::exception& e) {
    throw HybridSignError(std::string("ml-dsa-65: ") + e.what());
  }
  return texts;
}

// Like hybrid_sign, but returns raw bytes instead of base64 and adds both public keys. The
// post-quantum half is checked before any signing, and each error thrown here starts with the
// label.
HybridSignedWithKeys hybrid_sign_with_public_keys(const records::LocalSigner& signer,
                                                  std::string_view label,
                                                  std::span<const std::uint8_t> message) {
  const std::string prefix = std::string(label) + ": ";
  const auto& pqc = signer.pqc_signer();
  if (!pqc) {
    throw HybridSignError(prefix + "signer " + signer.key_id() +
                          " has no ML-DSA-65 half — the federation tier is PQC-mandatory (VR "
                          "5.3.2.4.3) and a classical-only signature is refused at the put door");
  }
  HybridSignedWithKeys out;
  crypto::Ed25519Signature classical{};
  try {
    classical = signer.sign_classical(message);
  } catch (const std::exception& e) {
    throw HybridSignError(prefix + "ed25519: " + e.what());
  }
  out.ed25519_signature.assign(classical.begin(), classical.end());
  try {
    out.ml_dsa_65_signature = signer.sign_pqc(bound_input(message, classical));
  } catch (const std::exception& e) {
    throw HybridSignError(prefix + "ml-dsa-65: " + e.what());
  }
  const crypto::Ed25519PublicKey& ed25519 = signer.public_key();
  out.ed25519_public_key.assign(ed25519.begin(), ed25519.end());
  try {
    out.ml_dsa_65_public_key = pqc->public_key();
  } catch (const std::exception& e) {
    throw HybridSignError(prefix + "ml-dsa-65 public key: " + e.what());
  }
  return out;
}

// A signer without a post-quantum half is no error here: ml_dsa_65 is left as it was constructed,
// and the caller has to check it. Only a failing read of an existing half throws.
HybridPublicKeys hybrid_public_keys(const records::LocalSigner& signer) {
  HybridPublicKeys keys;
  // The classical key is read once when the signer is built (a hardware key included), so
  // asking for it here cannot fail.
  const crypto::Ed25519PublicKey& ed25519 = signer.public_key();
  std::copy(ed25519.begin(), ed25519.end(), keys.ed25519.begin());
  if (const auto& pqc = signer.pqc_signer()) {
    try {
      keys.ml_dsa_65 = pqc->public_key();
    } catch (const std::exception& e) {
      throw EdgeError::persist(std::string("pqc public_key: ") + e.what());
    }
  }
  return keys;
}

// Needs a primary signer; the second is optional. Time and nonce are taken fresh on each call, so
// building the same input twice gives different bytes.
std::vector<std::uint8_t> build_signed_envelope(const EnvelopeSigners& signers,
                                                const EnvelopeBuild& build,
                                                std::uint64_t max_body_bytes) {
  if (!signers.signer) throw EdgeError::config("local signer not set");
  EdgeEnvelope envelope;
  try {
    // A ready body text is used verbatim; the value is serialised only when there is none.
    envelope.body = build.body_text ? *build.body_text : json::write_compact_sorted(build.body);
  } catch (const std::exception& e) {
    throw EdgeError::config(std::string("body raw: ") + e.what());
  }
  envelope.edge_schema_version = records::EdgeSchemaVersion::V2_0_0;
  envelope.signing_key_id = signers.signer->key_id();
  envelope.destination_key_id = build.destination_key_id;
  envelope.message_type = build.message_type;
  envelope.sent_at = base::Instant::now();
  envelope.nonce = new_envelope_nonce();
  envelope.in_reply_to = build.in_reply_to;
  envelope.cohort_scope = build.cohort_scope;
  // The second signer is used only when its key id equals the primary's. The envelope already
  // names the primary's id, so a signer with another id would sign under a name that is not its
  // own.
  const records::LocalSigner& chosen =
      signers.second && signers.second->key_id() == signers.signer->key_id() ? *signers.second
                                                                             : *signers.signer;
  envelope = sign_envelope(std::move(envelope), chosen);
  const std::string encoded = codecs::write_edge_envelope(envelope);
  // The limit applies to the whole encoded envelope, signatures included, so it can be checked
  // only after signing. With a limit of 1000, 1000 bytes pass and 1001 are refused.
  if (encoded.size() > max_body_bytes) {
    throw EdgeError::config("envelope " + std::to_string(encoded.size()) +
                            " bytes exceeds max_body_bytes " + std::to_string(max_body_bytes));
  }
  return base::bytes_of(encoded);
}

std::pair<EdgeEnvelope, BodyDigest> reread_own_envelope(std::span<const std::uint8_t> bytes) {
  EdgeEnvelope envelope;
  try {
    envelope = codecs::read_edge_envelope_bytes(bytes);
  } catch (const std::exception& e) {
    throw EdgeError::config(std::string("re-parse own envelope: ") + e.what());
  }
  // Taken before the envelope is moved into the pair, while its body is still there to hash.
  const BodyDigest digest = body_digest(envelope);
  return {std::move(envelope), digest};
}

// Searches the codec's own word table, so the name matches what is written on the wire. A value
// without an entry answers "?" rather than throwing.
std::string_view message_type_wire_name(records::MessageType type) noexcept {
  for (const auto& word : codecs::enum_words<records::MessageType>.words) {
    if (word.value == type) return word.word;
  }
  return "?";
}

}  // namespace fenra::edge
