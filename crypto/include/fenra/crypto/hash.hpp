#pragma once

// Fixed-output hashes. keccak256 is the original Keccak padding (0x01) that Ethereum uses,
// distinct from SHA3-256 (0x06). Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace fenra::crypto {

std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> message);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> message);
std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> message);
// SHAKE256 (FIPS 202) squeezed to `length` bytes.
std::vector<std::uint8_t> shake256(std::span<const std::uint8_t> message, std::size_t length);

// A SHA-256 computation fed piece by piece, for digests built in one streaming pass. Owns its
// OpenSSL context; one object is used by one thread at a time. `finish` ends it: a later
// `update` or `finish` is a broken invariant and throws, until `restart` begins a new digest on
// the same context (cheaper than a new object where many short digests are taken in a row).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  std::array<std::uint8_t, 32> finish();
  // Drops whatever was fed (finished or not) and begins a new digest.
  void restart();
  // A second computation holding what this one was fed so far, which goes on apart from it:
  // digests of one long prefix with different endings hash the prefix once.
  Sha256 clone() const;

 private:
  struct Context;
  Context* context_;
};

}  // namespace fenra::crypto
