#pragma once

// Building, signing and re-reading the envelopes this edge originates.
//
// The signing preimage of an envelope is the RFC 8785 form of its value tree (the body parsed,
// not its text) without the top-level `signature` and `signature_pqc` members: it does not
// depend on member order, whitespace or number spelling in a received text, nor on whether
// `signature_pqc` is present. Ed25519 signs the preimage; ML-DSA-65 signs the preimage followed
// by the 64 raw Ed25519 signature bytes. There is no classical-only envelope: a signer without
// its ML-DSA-65 half is refused before anything is signed.
//
// The body digest, by which answers (`in_reply_to`) and acknowledgements are matched, is the
// SHA-256 of the exact body text as it stands in the envelope.
//
// Stateless; any number of builds may run at once. Signing blocks while the signer works (a
// hardware key, the post-quantum signer): async callers run it on the blocking pool.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/edge_envelope.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::edge {

using BodyDigest = std::array<std::uint8_t, 32>;
using EnvelopeNonce = std::array<std::uint8_t, 16>;

// The 16 bytes of a fresh random version-4 UUID.
EnvelopeNonce new_envelope_nonce();

// The signing preimage of `envelope`. Throws EdgeError (Config) "envelope to_value: {}" when the
// body is not one JSON value and "canonicalize: {}" when the tree has no RFC 8785 form.
std::string envelope_signing_preimage(const records::EdgeEnvelope& envelope);

// SHA-256 of the kept body text.
BodyDigest body_digest(const records::EdgeEnvelope& envelope);

// Fills `signature` and `signature_pqc` of an unsigned envelope. Throws EdgeError: the
// preimage's Config errors, Persist "classical sign: {}", "pqc sign: {}", and the Persist
// refusal of a signer without its ML-DSA-65 half.
records::EdgeEnvelope sign_envelope(records::EdgeEnvelope envelope,
                                    const records::LocalSigner& signer);

// The edge's other signed payloads (membership proposals, chat, file and roster rows, touch
// claims) use the same binding: Ed25519 over `message`, ML-DSA-65 over `message` followed by
// the 64 raw Ed25519 bytes. Both throw HybridSignError, whose text is complete (no prefix).
struct HybridSignatureTexts {
  std::string classical;  // standard padded base64 of the 64-byte Ed25519 signature
  std::string pqc;        // standard padded base64 of the ML-DSA-65 signature
};
// `label` names the caller's operation and opens the refusal of a signer without its
// post-quantum half; that refusal comes after the classical half has signed.
HybridSignatureTexts hybrid_sign(std::string_view label, const records::LocalSigner& signer,
                                 std::span<const std::uint8_t> message);

// The raw signatures and the signer's two raw public keys, for callers that assemble a signed
// object with its keys. A signer without its post-quantum half is refused before either half
// is asked.
struct HybridSignedWithKeys {
  std::vector<std::uint8_t> ed25519_signature;
  std::vector<std::uint8_t> ml_dsa_65_signature;
  std::vector<std::uint8_t> ed25519_public_key;
  std::vector<std::uint8_t> ml_dsa_65_public_key;
};
HybridSignedWithKeys hybrid_sign_with_public_keys(const records::LocalSigner& signer,
                                                  std::string_view label,
                                                  std::span<const std::uint8_t> message);

// The signer's Ed25519 key and, when it has one, its ML-DSA-65 key. A missing post-quantum
// half is reported as absent, not refused: the announce identity and the link-level identity
// calls decide. Throws EdgeError (Persist) "classical public_key: {}" / "pqc public_key: {}".
struct HybridPublicKeys {
  std::array<std::uint8_t, 32> ed25519{};
  std::optional<std::vector<std::uint8_t>> ml_dsa_65;
};
HybridPublicKeys hybrid_public_keys(const records::LocalSigner& signer);

class HybridSignError : public base::Error {
 public:
  using base::Error::Error;
};

// The edge's signers as the build reads them: the edge's own and an optional second signer,
// which signs in its place only when its key id is byte-equal to the edge signer's.
struct EnvelopeSigners {
  std::shared_ptr<const records::LocalSigner> signer;
  std::shared_ptr<const records::LocalSigner> second;
};

struct EnvelopeBuild {
  std::string destination_key_id;
  records::MessageType message_type = records::MessageType::OpaqueRequest;
  // The body as a value tree; its text is written compact with every object's members in byte
  // order of their names, whatever order the tree holds.
  base::json::Value body;
  std::optional<records::CohortScope> cohort_scope;
  std::optional<BodyDigest> in_reply_to;
  // When set, the body's text already written in that form (a bulk body written straight from
  // its record); `body` is then not read.
  std::optional<std::string> body_text;
};

// The encoded bytes of a freshly built and signed envelope (now, a fresh nonce). Throws
// EdgeError: "body raw: {}" (Config), the signing errors unchanged, and Config
// "envelope {} bytes exceeds max_body_bytes {}" when the encoded envelope is longer than
// `max_body_bytes` (equal is accepted).
std::vector<std::uint8_t> build_signed_envelope(const EnvelopeSigners& signers,
                                                const EnvelopeBuild& build,
                                                std::uint64_t max_body_bytes);

// Decodes bytes this edge built and gives the body digest answers will carry. Throws EdgeError
// (Config) "re-parse own envelope: {}".
std::pair<records::EdgeEnvelope, BodyDigest> reread_own_envelope(
    std::span<const std::uint8_t> bytes);

// The wire name of a message type ("OpaqueEvent").
std::string_view message_type_wire_name(records::MessageType type) noexcept;

}  // namespace fenra::edge
