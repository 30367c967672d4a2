#pragma once

// Accord co-signature lists, refusal reasons and the two announcement receipts: their JSON
// forms and the bytes the receiving node signs for each receipt.
//
// Signing bytes: an ASCII domain tag, then each member in a fixed order; texts with a 64-bit
// big-endian length before them, the announcement hash as its 32 raw bytes, the instant as
// signed 64-bit big-endian milliseconds (rounded down), the transport as its word and, for a
// refusal, the compact JSON of its reason. The signatures themselves are not covered.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/kinded.hpp"
#include "fenra/records/accord_signature.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::AccordSignature> = table<records::AccordSignature>(
    "AccordSignature", required("key_id", &records::AccordSignature::key_id),
    required("signature_ed25519_base64", &records::AccordSignature::signature_ed25519_base64),
    optional_omitted("signature_ml_dsa_65_base64",
                     &records::AccordSignature::signature_ml_dsa_65_base64));

template <>
inline constexpr auto enum_words<records::DelegationSubReason> =
    word_table<records::DelegationSubReason>(
        "DelegationSubReason", EnumForm::internal,
        {{records::DelegationSubReason::NoTrustRoots, "no_trust_roots"},
         {records::DelegationSubReason::SignerUnreached, "signer_unreached"},
         {records::DelegationSubReason::RetractedAtRoot, "retracted_at_root"},
         {records::DelegationSubReason::MissingScope, "missing_scope"},
         {records::DelegationSubReason::SubstrateUnavailable, "substrate_unavailable"},
         {records::DelegationSubReason::BeyondDepthCap, "beyond_depth_cap"}},
        "kind");

template <>
inline constexpr auto enum_words<records::DeliveryTransport> =
    word_table<records::DeliveryTransport>("DeliveryTransport", EnumForm::bare,
                                           {{records::DeliveryTransport::Reticulum, "reticulum"},
                                            {records::DeliveryTransport::TcpTls, "tcp_tls"},
                                            {records::DeliveryTransport::HttpOverTls,
                                             "http_over_tls"},
                                            {records::DeliveryTransport::Other, "other"}});

namespace refusal_tables {
using records::RefusalReason;
inline constexpr auto kInsufficient = table<RefusalReason>(
    "variant RefusalReason::InsufficientAccordSignatures", required("found", &RefusalReason::found),
    required("required", &RefusalReason::required));
inline constexpr auto kInvalid =
    table<RefusalReason>("variant RefusalReason::InvalidAccordSignature");
inline constexpr auto kNoHolders =
    table<RefusalReason>("variant RefusalReason::NoAccordHoldersConfigured");
inline constexpr auto kDelegation =
    table<RefusalReason>("variant RefusalReason::DelegationNotAuthorized",
                         required("required_scope", &RefusalReason::required_scope),
                         required("sub_reason", &RefusalReason::sub_reason));
}  // namespace refusal_tables

inline constexpr auto kRefusalReasonForm = kinded<records::RefusalReason>(
    "RefusalReason", EnumForm::internal, "kind", &records::RefusalReason::kind,
    kind_variant(records::RefusalReason::Kind::InsufficientAccordSignatures,
                 "insufficient_accord_signatures", refusal_tables::kInsufficient),
    kind_variant(records::RefusalReason::Kind::InvalidAccordSignature, "invalid_accord_signature",
                 refusal_tables::kInvalid),
    kind_variant(records::RefusalReason::Kind::NoAccordHoldersConfigured,
                 "no_accord_holders_configured", refusal_tables::kNoHolders),
    kind_variant(records::RefusalReason::Kind::DelegationNotAuthorized, "delegation_not_authorized",
                 refusal_tables::kDelegation));

// The receipts as the emitter writes them, members in this order.
template <>
inline constexpr auto fields<records::DeliveryAttestation> = table<records::DeliveryAttestation>(
    "DeliveryAttestation",
    required("announcement_id", &records::DeliveryAttestation::announcement_id),
    required("announcement_canonical_hash_base64",
             &records::DeliveryAttestation::announcement_canonical_hash_base64),
    required("peer_key_id", &records::DeliveryAttestation::peer_key_id),
    required("peer_pubkey_ed25519_base64",
             &records::DeliveryAttestation::peer_pubkey_ed25519_base64),
    required("received_at", &records::DeliveryAttestation::received_at),
    required("transport_id", &records::DeliveryAttestation::transport_id),
    required("signature_classical_base64",
             &records::DeliveryAttestation::signature_classical_base64),
    required("signature_pqc_base64", &records::DeliveryAttestation::signature_pqc_base64));

template <>
inline constexpr auto fields<records::DeliveryRefusalAttestation> =
    table<records::DeliveryRefusalAttestation>(
        "DeliveryRefusalAttestation",
        required("announcement_id", &records::DeliveryRefusalAttestation::announcement_id),
        required("announcement_canonical_hash_base64",
                 &records::DeliveryRefusalAttestation::announcement_canonical_hash_base64),
        required("peer_key_id", &records::DeliveryRefusalAttestation::peer_key_id),
        required("peer_pubkey_ed25519_base64",
                 &records::DeliveryRefusalAttestation::peer_pubkey_ed25519_base64),
        required("refused_at", &records::DeliveryRefusalAttestation::refused_at),
        required("transport_id", &records::DeliveryRefusalAttestation::transport_id),
        required("refusal_reason", &records::DeliveryRefusalAttestation::refusal_reason,
                 kRefusalReasonForm),
        required("signature_classical_base64",
                 &records::DeliveryRefusalAttestation::signature_classical_base64),
        optional_omitted("signature_pqc_base64",
                         &records::DeliveryRefusalAttestation::signature_pqc_base64));

// A field of a delivery or refusal attestation that its signing-bytes builder cannot decode or
// serialize. detail() is the builder's text; what() is "delivery attestation field decode: "
// followed by it unchanged.
class DeliveryAttestationFieldError : public base::Error {
 public:
  enum class Kind {
    hash_base64,  // "announcement_canonical_hash_base64 base64: {e}"
    hash_length,  // "announcement_canonical_hash_base64 must decode to 32 bytes (got {n})"
  };
  DeliveryAttestationFieldError(Kind kind, std::string detail)
      : base::Error("delivery attestation field decode: " + detail),
        kind_(kind),
        detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// The `accord_signatures` list where `reader` stands: an array of objects or positional arrays,
// kept in input order. Throws json::ParseError.
std::vector<records::AccordSignature> decode_accord_signatures(base::json::Reader& reader);

void write_refusal_reason(const records::RefusalReason& reason, std::string& out);
std::string write_refusal_reason(const records::RefusalReason& reason);
base::json::Value refusal_reason_value(const records::RefusalReason& reason);
records::RefusalReason read_refusal_reason_text(std::string_view text);

// The announcement hash a receipt names (strict standard base64, exactly 32 bytes). Throws
// DeliveryAttestationFieldError.
std::array<std::uint8_t, 32> decode_announcement_hash(const records::DeliveryAttestation& receipt);
std::array<std::uint8_t, 32> decode_announcement_hash(
    const records::DeliveryRefusalAttestation& receipt);

// Signing bytes; the hash is decoded first, so a bad hash yields no bytes. Throw
// DeliveryAttestationFieldError.
std::vector<std::uint8_t> refusal_attestation_signing_bytes(
    const records::DeliveryRefusalAttestation& receipt);
std::vector<std::uint8_t> delivery_attestation_signing_bytes(
    const records::DeliveryAttestation& receipt);

std::string write_delivery_attestation(const records::DeliveryAttestation& receipt);
std::string write_delivery_refusal_attestation(const records::DeliveryRefusalAttestation& receipt);
records::DeliveryAttestation read_delivery_attestation_text(std::string_view text);
records::DeliveryRefusalAttestation read_delivery_refusal_attestation_text(std::string_view text);

}  // namespace fenra::codecs
