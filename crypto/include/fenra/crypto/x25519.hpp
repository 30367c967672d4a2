#pragma once

// X25519 (RFC 7748) over libsodium. Thread-safe: no shared state apart from the RNG latch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fenra/crypto/secret.hpp"

namespace fenra::crypto {

inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kX25519SharedSecretBytes = 32;

using X25519PublicKey = std::array<std::uint8_t, kX25519KeyBytes>;
// The private key as drawn: clamping (RFC 7748) happens inside every use, not in the stored bytes.
using X25519PrivateKey = SecretBytes<kX25519KeyBytes>;
using X25519SharedSecret = SecretBytes<kX25519SharedSecretBytes>;

struct X25519KeyPair {
  X25519PrivateKey private_key;
  X25519PublicKey public_key;
};

struct X25519EphemeralAgreement {
  X25519PublicKey ephemeral_public;
  X25519SharedSecret shared_secret;
};

// A fresh key pair from fill_random. Throws CryptoError::RngHealthCheckFailed ("OS RNG failed the
// SP 800-90B startup health-check; refusing X25519 keygen") once the health test has failed,
// and what fill_random throws when the OS source fails.
X25519KeyPair x25519_generate();

// Draws an ephemeral private key, returns its public key and X25519(ephemeral, peer); the
// ephemeral private key is wiped before returning. Refuses like x25519_generate.
X25519EphemeralAgreement x25519_ephemeral_agree(
    std::span<const std::uint8_t, kX25519KeyBytes> peer);

// The public key of a private key (clamped scalar times the base point). Deterministic.
X25519PublicKey x25519_public_key(
    std::span<const std::uint8_t, kX25519KeyBytes> private_key) noexcept;

// X25519(private, peer). A small-order peer key yields the all-zero secret, which is returned
// as such (it is not refused). Deterministic; does not consult the RNG latch.
X25519SharedSecret x25519(std::span<const std::uint8_t, kX25519KeyBytes> private_key,
                          std::span<const std::uint8_t, kX25519KeyBytes> peer) noexcept;

}  // namespace fenra::crypto
