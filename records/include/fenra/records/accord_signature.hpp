#pragma once

// Accord co-signatures of an announcement and the receipts a node signs when it accepts or
// refuses one. Signatures and keys stay base64 text here; the multi-sig gate decodes and checks
// them against the node's accord holders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// One accord holder's co-signature over an announcement's accord signing bytes.
struct AccordSignature {
  std::string key_id;
  std::string signature_ed25519_base64;
  // Whether a co-signature without it counts is the gate's rule, not the decoder's.
  std::optional<std::string> signature_ml_dsa_65_base64;

  bool operator==(const AccordSignature&) const = default;
};

// Why a delegation did not reach the required scope.
enum class DelegationSubReason {
  NoTrustRoots,
  SignerUnreached,
  RetractedAtRoot,
  MissingScope,
  SubstrateUnavailable,
  BeyondDepthCap,
};
// The variant name: "NoTrustRoots", ..., "BeyondDepthCap".
std::string_view debug_name(DelegationSubReason reason) noexcept;

// Why the multi-sig gate refused an announcement.
struct RefusalReason {
  enum class Kind {
    InsufficientAccordSignatures,  // found, required
    InvalidAccordSignature,
    NoAccordHoldersConfigured,
    DelegationNotAuthorized,  // required_scope, sub_reason
  };

  Kind kind = Kind::InvalidAccordSignature;
  std::uint32_t found = 0;
  std::uint32_t required = 0;
  std::string required_scope;
  DelegationSubReason sub_reason = DelegationSubReason::NoTrustRoots;

  static RefusalReason insufficient_accord_signatures(std::uint32_t found, std::uint32_t required) {
    return {Kind::InsufficientAccordSignatures, found, required, {}, {}};
  }
  static RefusalReason delegation_not_authorized(std::string required_scope,
                                                 DelegationSubReason sub_reason) {
    return {Kind::DelegationNotAuthorized, 0, 0, std::move(required_scope), sub_reason};
  }

  // `InsufficientAccordSignatures { found: 1, required: 2 }`, `InvalidAccordSignature`,
  // `DelegationNotAuthorized { required_scope: "family", sub_reason: MissingScope }`.
  std::string debug_text() const;

  bool operator==(const RefusalReason&) const = default;
};

// The transport an announcement arrived on, as a receipt names it.
enum class DeliveryTransport { Reticulum, TcpTls, HttpOverTls, Other };

// The mapping the receipt emitter applies to the name of the transport an announcement came in
// on: "reticulum-rs" and "bravindle" are Reticulum, "http" is HttpOverTls, anything else Other.
// TcpTls is a valid word this mapping never gives.
DeliveryTransport delivery_transport_for(std::string_view transport_name) noexcept;

// The receipt for an accepted announcement, signed by the receiving node.
struct DeliveryAttestation {
  std::string announcement_id;
  std::string announcement_canonical_hash_base64;  // 32 bytes, standard padded base64
  std::string peer_key_id;                         // the receiving node
  std::string peer_pubkey_ed25519_base64;          // signed as this text, not decoded
  base::Instant received_at;
  DeliveryTransport transport_id = DeliveryTransport::Other;
  std::string signature_classical_base64;
  std::string signature_pqc_base64;

  bool operator==(const DeliveryAttestation&) const = default;
};

// The receipt for an announcement the multi-sig gate refused.
struct DeliveryRefusalAttestation {
  std::string announcement_id;
  std::string announcement_canonical_hash_base64;
  std::string peer_key_id;
  std::string peer_pubkey_ed25519_base64;
  base::Instant refused_at;
  DeliveryTransport transport_id = DeliveryTransport::Other;
  RefusalReason refusal_reason;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;

  bool operator==(const DeliveryRefusalAttestation&) const = default;
};

}  // namespace fenra::records
