/*
 * Handles the receipts for a delivered or refused announcement: their JSON forms, the decoding of
 * the announcement hash they carry, and the exact bytes their signatures cover. Both signing
 * functions decode the hash first, then write a tag, the shared members through put_common, and,
 * for a refusal, the reason. A signer and a verifier must build these bytes identically, so order,
 * widths and tags are fixed.
 */
#include "fenra/codecs/accord_signature.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/signing_bytes.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::DeliveryAttestation;
using records::DeliveryRefusalAttestation;
using records::RefusalReason;

namespace {

// The two tags share their first 20 bytes and differ at the next one ('r' against 'a'), so signing
// bytes for a refusal can never equal those for a delivery.
constexpr std::string_view kRefusalTag = "fenra-edge-delivery-refusal-attestation-v1";
constexpr std::string_view kDeliveryTag = "fenra-edge-delivery-attestation-v1";
constexpr auto kSignatureList = default_kind<std::vector<records::AccordSignature>>();

// Turns the base64 hash of a receipt into 32 raw bytes, or throws a field error whose kind tells
// bad base64 from a wrong length.
std::array<std::uint8_t, 32> decode_hash(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(text);
  } catch (const base::EncodingError& e) {
    throw DeliveryAttestationFieldError(DeliveryAttestationFieldError::Kind::hash_base64,
                                        "announcement_canonical_hash_base64 base64: " +
                                            e.message());
  }
  // Valid base64 can still hold the wrong number of bytes: text for 31 bytes decodes and is
  // refused here with "got 31". The copy below relies on this check, since the array has room for
  // exactly 32.
  if (bytes.size() != 32) {
    throw DeliveryAttestationFieldError(
        DeliveryAttestationFieldError::Kind::hash_length,
        "announcement_canonical_hash_base64 must decode to 32 bytes (got " +
            std::to_string(bytes.size()) + ")");
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string_view transport_word(records::DeliveryTransport transport) {
  return detail::word_of(transport);
}

// The members both receipts sign, in their order, after the tag.
void put_common(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 32>& hash,
                const std::string& announcement_id, const std::string& peer_key_id,
                const std::string& peer_pubkey, const base::Instant& at,
                records::DeliveryTransport transport) {
  detail::put_lp(out, announcement_id);
  // The hash goes in without a length prefix because its type fixes it at 32 bytes; the texts
  // around it vary in length and carry one.
  out.insert(out.end(), hash.begin(), hash.end());
  detail::put_lp(out, peer_key_id);
  detail::put_lp(out, peer_pubkey);
  detail::put_millis(out, at);
  detail::put_lp(out, transport_word(transport));
}

}  // namespace

// Reads a list of signatures in place from the caller's reader, which stays open for the members
// after it.
std::vector<records::AccordSignature> decode_accord_signatures(json::Reader& reader) {
  return detail::read_kind(reader, kSignatureList);
}

// The refusal signature covers this text too, so changing the reason's JSON form changes the
// signed bytes.
void write_refusal_reason(const RefusalReason& reason, std::string& out) {
  write_kind(out, kRefusalReasonForm, reason);
}

std::string write_refusal_reason(const RefusalReason& reason) {
  std::string out;
  write_refusal_reason(reason, out);
  return out;
}

json::Value refusal_reason_value(const RefusalReason& reason) {
  return kind_value(kRefusalReasonForm, reason);
}

RefusalReason read_refusal_reason_text(std::string_view text) {
  return detail::read_whole_document(text, kRefusalReasonForm);
}

std::array<std::uint8_t, 32> decode_announcement_hash(const DeliveryAttestation& receipt) {
  return decode_hash(receipt.announcement_canonical_hash_base64);
}

std::array<std::uint8_t, 32> decode_announcement_hash(const DeliveryRefusalAttestation& receipt) {
  return decode_hash(receipt.announcement_canonical_hash_base64);
}

std::vector<std::uint8_t> refusal_attestation_signing_bytes(
    const DeliveryRefusalAttestation& receipt) {
  // Decoding comes first, so a receipt with a malformed hash throws before any signing bytes are
  // built.
  const auto hash = decode_announcement_hash(receipt);
  const std::string reason = write_refusal_reason(receipt.refusal_reason);
  const std::string_view transport = transport_word(receipt.transport_id);
  std::vector<std::uint8_t> out;
  // Tag 42, hash 32, six 8-byte words, then the variable texts.
  out.reserve(kRefusalTag.size() + 32 + 6 * 8 + receipt.announcement_id.size() +
              receipt.peer_key_id.size() + receipt.peer_pubkey_ed25519_base64.size() +
              transport.size() + reason.size());
  detail::put_raw(out, kRefusalTag);
  put_common(out, hash, receipt.announcement_id, receipt.peer_key_id,
             receipt.peer_pubkey_ed25519_base64, receipt.refused_at, receipt.transport_id);
  // The reason is signed as its JSON text and comes last, after the members both receipts share.
  detail::put_lp(out, reason);
  return out;
}

// Same layout as the refusal without a reason, and with `received_at` in the place of
// `refused_at`. Throws the same field errors when the hash does not decode to 32 bytes.
std::vector<std::uint8_t> delivery_attestation_signing_bytes(const DeliveryAttestation& receipt) {
  const auto hash = decode_announcement_hash(receipt);
  const std::string_view transport = transport_word(receipt.transport_id);
  std::vector<std::uint8_t> out;
  // Tag 34, hash 32, five 8-byte words, then the variable texts.
  out.reserve(kDeliveryTag.size() + 32 + 5 * 8 + receipt.announcement_id.size() +
              receipt.peer_key_id.size() + receipt.peer_pubkey_ed25519_base64.size() +
              transport.size());
  detail::put_raw(out, kDeliveryTag);
  put_common(out, hash, receipt.announcement_id, receipt.peer_key_id,
             receipt.peer_pubkey_ed25519_base64, receipt.received_at, receipt.transport_id);
  return out;
}

std::string write_delivery_attestation(const DeliveryAttestation& receipt) {
  std::string out;
  detail::write_record(fields<DeliveryAttestation>, receipt, out);
  return out;
}

std::string write_delivery_refusal_attestation(const DeliveryRefusalAttestation& receipt) {
  std::string out;
  detail::write_record(fields<DeliveryRefusalAttestation>, receipt, out);
  return out;
}

DeliveryAttestation read_delivery_attestation_text(std::string_view text) {
  return detail::read_document(text, fields<DeliveryAttestation>, false);
}

DeliveryRefusalAttestation read_delivery_refusal_attestation_text(std::string_view text) {
  return detail::read_document(text, fields<DeliveryRefusalAttestation>, false);
}

}  // namespace fenra::codecs
