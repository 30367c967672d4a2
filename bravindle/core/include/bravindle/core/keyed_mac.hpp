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
#include "fenra/crypto/md5.hpp"

namespace bravindle {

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
using HmacMd5 = KeyedMac<fenra::crypto::Md5, 16>;

// Never fail for a 32-byte key.
HmacSha256 hmac_sha256_keyed(std::span<const std::uint8_t, 32> key);
HmacMd5 hmac_md5_keyed(std::span<const std::uint8_t, 32> key);

// Equal lengths and equal bytes, every byte compared whatever the earlier ones gave.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace bravindle
