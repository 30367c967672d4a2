#pragma once

// Key derivation and message authentication: HKDF (RFC 5869) over SHA-256 and SHA3-256,
// PBKDF2-HMAC-SHA256 (RFC 8018), HMAC (RFC 2104) over SHA-256 and SHA3-256. All are
// deterministic and never consult the RNG health latch. Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fenra::crypto {

using ByteView = std::span<const std::uint8_t>;

// The largest HKDF output: 255 blocks of the 32-byte hash.
inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;

// Extract then expand. An empty salt means no salt (the RFC's zero-filled default). Lengths
// 0..kHkdfMaxOutput; longer throws CryptoError::KdfParameter
// ("hkdf_sha256: invalid number of blocks, too large output").
std::vector<std::uint8_t> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                      std::size_t length);
// As hkdf_sha256 with HMAC-SHA3-256; the error text starts "hkdf_sha3_256: ".
std::vector<std::uint8_t> hkdf_sha3_256(ByteView ikm, ByteView salt, ByteView info,
                                        std::size_t length);

// HKDF-SHA256-Expand alone: `prk` is used directly as the pseudorandom key, with no extract
// step. Fails only above kHkdfMaxOutput, with the hkdf_sha256 text.
std::vector<std::uint8_t> hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk, ByteView info,
                                             std::size_t length);

// PBKDF2 with HMAC-SHA-256 keyed by the password. Zero iterations throw
// CryptoError::KdfParameter ("pbkdf2_hmac_sha256: iters must be > 0") whatever the length.
std::vector<std::uint8_t> pbkdf2_hmac_sha256(ByteView password, ByteView salt,
                                             std::uint32_t iterations, std::size_t length);

// Full 32-byte tags; keys of any length (longer than the block are hashed first).
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);
std::array<std::uint8_t, 32> hmac_sha3_256(ByteView key, ByteView message);

}  // namespace fenra::crypto
