#pragma once

// The announce attestation: the record every mesh announce of this node carries as its app data,
// in which the node's federation Ed25519 key signs the announcing transport identity's two public
// keys together with the node's key id and its transport-binding epoch. A bare announce proves
// only that its sender holds a transport identity; the attestation says which federation key
// owns it.
//
// Wire form (big-endian): version (1 without, 2 with a manifest commitment), key id length n,
// the key id, the 32-byte federation key, the 8-byte epoch, the 64-byte signature, then in
// version 2 the 32-byte commitment. The signature covers the transport keys, the key id and the
// epoch, never the commitment, and is always made over the form that includes the X25519 key, so
// a version 1 and a version 2 record of one node, key id and epoch carry the same signature.
//
// Threads: every function is pure; verify_self_signature also logs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::edge::transport {

struct FederationSigner;

inline constexpr std::size_t kAnnounceAppDataBudget = 300;
inline constexpr std::string_view kAttestationLabelWithX25519 = "fenra-edge/announce-attestation/v2";
inline constexpr std::string_view kAttestationLabelWithoutX25519 =
    "fenra-edge/announce-attestation/v1";
inline constexpr std::string_view kAnnounceLogTarget = "fenra_edge::transport::reticulum";

struct AnnounceAttestation {
  std::string key_id;  // UTF-8
  std::array<std::uint8_t, 32> federation_pubkey{};
  std::uint64_t epoch = 0;
  std::array<std::uint8_t, 64> signature{};
  std::optional<std::array<std::uint8_t, 32>> manifest_commitment;

  bool operator==(const AnnounceAttestation&) const = default;
};

class AttestationError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Parse, FieldDecode, SignatureInvalid, TooLarge };

  // "attestation parse: {}"
  static AttestationError parse(std::string message);
  // "attestation field decode: {}"
  static AttestationError field_decode(std::string message);
  // "attestation signature verification failed"
  static AttestationError signature_invalid();
  // "attestation is {} B; the announce app_data budget is {} B"
  static AttestationError too_large(std::size_t size, std::size_t budget);

  Kind kind() const noexcept { return kind_; }

 private:
  AttestationError(Kind kind, std::string display)
      : base::Error(std::move(display)), kind_(kind) {}
  Kind kind_;
};

// The wire form; throws TooLarge (size it would have, 300) when the key id is longer than 194
// bytes (162 with a commitment). Nothing is written then.
std::vector<std::uint8_t> encode_attestation(const AnnounceAttestation& attestation);

// Throws Parse: "attestation too short", "unknown attestation wire version {}", "attestation
// length {} != expected {}", "key_id not utf-8: {}". No budget and no minimum key id length:
// any record of exactly the expected length parses, an empty key id included.
AnnounceAttestation parse_attestation(std::span<const std::uint8_t> bytes);

// The bytes the federation key signs: the label, then length-prefixed (u64 big-endian) the
// transport Ed25519 key, the X25519 key when given, and the key id, then the epoch.
std::vector<std::uint8_t> attestation_signing_input(
    std::span<const std::uint8_t, 32> transport_ed25519, std::string_view key_id,
    std::optional<std::span<const std::uint8_t, 32>> transport_x25519, std::uint64_t epoch);

// Verifies the signature under `verifying_key` over the signing input built from the transport
// public key (X25519 in bytes 0..31, Ed25519 in 32..63), always with the X25519 key. Throws
// SignatureInvalid, or FieldDecode "ed25519 verify: {}" when the verifying key is not a valid
// Ed25519 public key.
void verify_attestation(const AnnounceAttestation& attestation,
                        std::span<const std::uint8_t, 32> verifying_key,
                        std::span<const std::uint8_t, 64> transport_public_key);

// verify_attestation under the attestation's own federation key; logs the forged-self-claim
// warning and answers false when it fails.
bool verify_self_signature(const AnnounceAttestation& attestation,
                           std::span<const std::uint8_t, 64> transport_public_key);

// The classical half of the node's federation signer as the attestation needs it: its key id,
// its public key and its signature over given bytes, wherever the key is held. Each operation
// may throw; its text is reported.
struct AnnounceSigner {
  std::string key_id;
  std::function<std::vector<std::uint8_t>()> public_key;
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> sign;
};
AnnounceSigner announce_signer_of(const FederationSigner& signer);

// The encoded attestation of this node's transport identity, signed by its federation signer:
// the federation key must be 32 bytes and the signature 64. Throws base::Error with the
// construction's texts ("federation pubkey: {}", "federation Ed25519 pubkey must be 32 bytes,
// got {}", "attestation sign: {}", "attestation signature must be 64 bytes", "attestation
// encode: {}").
std::vector<std::uint8_t> build_announce_app_data(
    const AnnounceSigner& signer, std::span<const std::uint8_t, 64> transport_public_key,
    std::uint64_t epoch,
    const std::optional<std::array<std::uint8_t, 32>>& manifest_commitment = std::nullopt);

}  // namespace fenra::edge::transport
