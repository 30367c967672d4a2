/*
 * Answers a refused delivery with a signed attestation queued for the key that signed the refused
 * envelope. The record is filled first, its signing bytes are taken next, then the classical and
 * optional post-quantum signatures are added and the result is queued as JSON. The order matters:
 * both signatures rest on bytes taken while the signature fields were still unset.
 */
#include "fenra/edge/refusal.hpp"

#include "edge_shared.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/accord_signature.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge {

// The id depends on the digest alone, so the same body yields the same id. Its first 16 bytes are
// kept except for the UUID version 4 and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in
// byte 8 becomes 0xBF.
std::string announcement_id_from_digest(const BodyDigest& digest) {
  std::array<std::uint8_t, 16> id{};
  std::copy(digest.begin(), digest.begin() + 16, id.begin());
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return crypto::uuid_text(id);
}

void emit_delivery_refusal_attestation(const Edge& edge, const records::RefusalReason& reason,
                                       const records::EdgeEnvelope& refused,
                                       std::string_view transport_id,
                                       const BodyDigest& body_sha256) {
  const records::LocalSigner& signer = *edge.signers().signer;
  records::DeliveryRefusalAttestation record;
  record.announcement_id = announcement_id_from_digest(body_sha256);
  record.announcement_canonical_hash_base64 = base::base64_encode(body_sha256);
  record.peer_key_id = signer.key_id();
  record.peer_pubkey_ed25519_base64 = base::base64_encode(signer.public_key());
  record.refused_at = base::Instant::now();
  record.transport_id = records::delivery_transport_for(transport_id);
  record.refusal_reason = reason;

  std::vector<std::uint8_t> canonical;
  try {
    canonical = codecs::refusal_attestation_signing_bytes(record);
  } catch (const std::exception& e) {
    // Encoding failures surface as config errors, signing failures as persist errors.
    throw EdgeError::config(std::string("delivery_refusal_attestation canonical_bytes: ") +
                            e.what());
  }
  crypto::Ed25519Signature classical{};
  try {
    classical = signer.sign_classical(canonical);
  } catch (const std::exception& e) {
    throw EdgeError::persist(std::string("refusal classical sign: ") + e.what());
  }
  record.signature_classical_base64 = base::base64_encode(classical);
  if (signer.local_pqc_public_key_b64()) {
    // The post-quantum signature covers the canonical bytes followed by the 64-byte Ed25519
    // signature, so 300 canonical bytes give 364 to sign. The classical signature must therefore
    // exist first.
    std::vector<std::uint8_t> bound = canonical;
    bound.insert(bound.end(), classical.begin(), classical.end());
    try {
      record.signature_pqc_base64 = base::base64_encode(signer.sign_pqc(bound));
    } catch (const std::exception& e) {
      throw EdgeError::persist(std::string("refusal pqc sign: ") + e.what());
    }
  }
  base::json::Value body;
  try {
    body = base::json::parse(codecs::write_delivery_refusal_attestation(record));
  } catch (const std::exception& e) {
    throw EdgeError::config(std::string("body serialize: ") + e.what());
  }
  wrap_and_enqueue_delivery_record(edge, refused.signing_key_id,
                                   records::MessageType::DeliveryRefusalAttestation,
                                   std::move(body), "refusal");
}

}  // namespace fenra::edge
