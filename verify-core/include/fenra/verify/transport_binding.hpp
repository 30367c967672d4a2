#pragma once

// The transport binding: the signed statement by which the holder of a federation key names its
// Reticulum destination (its X25519 and Ed25519 keys, the 16-byte destination hash and the name
// it derives from) and optionally the keys content is encrypted to. Verification makes sure the
// typed fields acted on are the ones signed, the signer is a known key that signed with both
// halves, the transport keys are not the federation key reused, and the hash derives from the
// keys.
//
// Verification and hashing are pure; refusals are verdicts, not errors.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/subject_binding.hpp"
#include "fenra/records/threshold_member.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::verify {

class FederationSigner;
struct HybridSignaturePair;

struct ReticulumTransportDestination {
  std::string reticulum_x25519_pubkey;   // standard base64, 32 bytes
  std::string reticulum_ed25519_pubkey;  // standard base64, 32 bytes
  std::string destination_hash;          // standard base64, 16 bytes
  std::string app_name;
  std::vector<std::string> aspects;
  bool operator==(const ReticulumTransportDestination&) const = default;
};

struct EncryptionPubkeys {
  std::string x25519_base64;
  std::string ml_kem_768_base64;
  bool operator==(const EncryptionPubkeys&) const = default;
};

struct TransportBinding {
  std::string attesting_key_id;
  ReticulumTransportDestination transport_destination;
  records::TransportBindingSignature signature;
  std::optional<EncryptionPubkeys> encryption_pubkeys;
  base::json::Value signed_envelope;  // the signature covers its canonical JSON
};

enum class TransportBindingVerdict : std::uint8_t {
  Verified,
  SubjectMismatch,
  UnknownSigner,
  SignatureInvalid,
  KeySeparationViolation,
  DestinationHashMismatch,
  Malformed,
};

// The variant's name, e.g. "KeySeparationViolation".
std::string_view verdict_name(TransportBindingVerdict verdict) noexcept;

enum class DestinationHashOutcome : std::uint8_t { NotComputed, Matched, Mismatched };

struct TransportBindingCheck {
  TransportBindingVerdict verdict = TransportBindingVerdict::Malformed;
  bool verified = false;  // exactly for Verified
  DestinationHashOutcome destination_hash = DestinationHashOutcome::NotComputed;
  std::optional<records::SubjectBindingError> subject_error;  // SubjectMismatch only
};

// {attesting_key_id, transport_destination{...}, encryption_pubkeys{...} or null}.
base::json::Value transport_binding_projection(const TransportBinding& binding);

// The checks in order: subject binding (logged WARN on refusal), key lengths, the signer among
// `candidates` (the first whose member_id is attesting_key_id), key separation, the hybrid
// signature over the envelope's canonical bytes (both halves required), the destination hash.
// Throws only the canonicalizer's IntegrityError, for an envelope without canonical bytes.
TransportBindingCheck verify_transport_binding(
    const TransportBinding& binding, std::span<const records::ThresholdMember> candidates);

// The Reticulum destination hash of a single destination of the identity whose public key is
// x25519 || ed25519: SHA-256(name hash (10) || identity hash (16)), first 16 bytes. Nothing when
// an aspect contains a full stop; the application name is taken as it is.
std::optional<std::array<std::uint8_t, 16>> reticulum_destination_hash(
    std::string_view app_name, std::span<const std::string> aspects,
    std::span<const std::uint8_t, 32> x25519, std::span<const std::uint8_t, 32> ed25519);

// Matched when the three base64 members decode to 32, 32 and 16 bytes and the hash recomputes.
DestinationHashOutcome destination_hash_recomputes(
    const ReticulumTransportDestination& destination);

// The signer's bound hybrid signature of the value's canonical bytes; the canonicalizer's error,
// without calling the signer, for a value that has none.
HybridSignaturePair sign_canonical(const base::json::Value& value, const FederationSigner& signer);

}  // namespace fenra::verify
