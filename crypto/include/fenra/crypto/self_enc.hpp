#pragma once

// A node's own encryption keys, derived from its 32-byte Ed25519 identity seed and never
// stored: an X25519 pair and an ML-KEM-768 pair. The public halves are what the node publishes
// (standard padded base64: 44 characters for X25519, 1580 for the encapsulation key); the
// private halves are re-derived only where the seed is held.
//
//   PRK            = HKDF-Extract(salt "FENRA-self-enc-v1", ikm = seed)
//   X25519 private = HKDF-Expand(PRK, "fenra/self-enc/x25519/v1", 32)      (clamped at each use)
//   ML-KEM seed    = HKDF-Expand(PRK, "fenra/self-enc/ml-kem-768/v1", 64)  (d ‖ z)
//
// Deterministic; no state; any thread.

#include <cstdint>
#include <span>
#include <string>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"

namespace fenra::crypto {

struct SelfEncKeys {
  X25519PrivateKey x25519_private;
  X25519PublicKey x25519_public{};
  MlKem768Seed ml_kem_seed;
  MlKem768EncapsulationKey ml_kem_encapsulation_key{};
};

struct SelfEncPublicKeysB64 {
  std::string x25519_base64;
  std::string ml_kem_768_base64;
  bool operator==(const SelfEncPublicKeysB64&) const = default;
};

// Throws what mlkem768_keypair_from_seed throws (its only error source).
SelfEncKeys derive_self_enc_keys(std::span<const std::uint8_t, kEd25519SeedBytes> seed);

// Only the X25519 half (step one of the derivation): the responder needs nothing else for a
// classical handshake. Cannot fail.
X25519PrivateKey derive_self_enc_x25519_private(
    std::span<const std::uint8_t, kEd25519SeedBytes> seed);

// Both public halves in base64. An ML-KEM failure throws base::Error
// "derive self ML-KEM-768 content-enc key: {CryptoError display}".
SelfEncPublicKeysB64 self_enc_public_keys_from_seed(
    std::span<const std::uint8_t, kEd25519SeedBytes> seed);

}  // namespace fenra::crypto
