#pragma once

// Keyed HMAC computations fed piece by piece (RFC 2104): HMAC-SHA256 and HMAC-MD5 under a
// 32-byte key, as the management socket's challenge and response use them. The key is padded
// with zeros to the 64-byte block of both hashes and folded into the inner and outer pads at
// set-up; the caller feeds the message and finishes it. One object serves one thread at a time
// and one message; `finish` ends it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fenra/crypto/hash.hpp"

namespace bravindle {

// MD5 (RFC 1321), kept to the one use that needs it: HMAC-MD5 for peers that answer a
// challenge in the older form. Not a hash for anything else.
struct Md5 {
  std::array<std::uint32_t, 4> state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::array<std::uint8_t, 64> block{};
  std::uint64_t length = 0;  // bytes fed
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 16> finish();
};

// An HMAC computation over a hash of 64-byte blocks and N-byte digests, the key already folded
// into both pads.
template <class Hash, std::size_t N>
class KeyedMac {
 public:
  void update(std::span<const std::uint8_t> bytes) { inner_.update(bytes); }
  std::array<std::uint8_t, N> finish() {
    const std::array<std::uint8_t, N> inner = inner_.finish();
    outer_.update(std::span<const std::uint8_t>(inner));
    return outer_.finish();
  }

 private:
  template <class Mac>
  friend Mac keyed(std::span<const std::uint8_t, 32> key);
  KeyedMac() = default;
  Hash inner_;
  Hash outer_;
};

using HmacSha256 = KeyedMac<fenra::crypto::Sha256, 32>;
using HmacMd5 = KeyedMac<Md5, 16>;

// Never fail for a 32-byte key.
HmacSha256 hmac_sha256_keyed(std::span<const std::uint8_t, 32> key);
HmacMd5 hmac_md5_keyed(std::span<const std::uint8_t, 32> key);

// Equal lengths and equal bytes, every byte compared whatever the earlier ones gave.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace bravindle
