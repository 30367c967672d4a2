/*
 * Prepares HMAC states that have already absorbed their 32-byte key, ready for message data, and
 * compares byte strings without stopping at the first difference.
 */
#include "bravindle/core/keyed_mac.hpp"

#include "fenra/crypto/secret.hpp"

namespace bravindle {
namespace {

// SHA-256 and MD5 both work on 64-byte blocks, so one pad size serves both macs.
constexpr std::size_t kBlock = 64;

std::array<std::uint8_t, kBlock> pad(std::span<const std::uint8_t, 32> key, std::uint8_t with) {
  std::array<std::uint8_t, kBlock> out;
  // HMAC extends a short key with zeros, and zero XOR the pad byte is the pad byte itself, so only
  // the first 32 bytes need the key.
  out.fill(with);
  for (std::size_t i = 0; i < key.size(); ++i) out[i] = static_cast<std::uint8_t>(key[i] ^ with);
  return out;
}

}  // namespace

// Both macs: the key's inner pad fed to the inner hash, its outer pad to the outer one.
template <class Mac>
Mac keyed(std::span<const std::uint8_t, 32> key) {
  Mac mac;
  auto ipad = pad(key, 0x36);
  auto opad = pad(key, 0x5c);
  mac.inner_.update(ipad);
  mac.outer_.update(opad);
  // XOR with a known constant gives the key back, so the pads are as secret as the key.
  fenra::crypto::secure_wipe(ipad.data(), ipad.size());
  fenra::crypto::secure_wipe(opad.data(), opad.size());
  return mac;
}

HmacSha256 hmac_sha256_keyed(std::span<const std::uint8_t, 32> key) {
  return keyed<HmacSha256>(key);
}

HmacMd5 hmac_md5_keyed(std::span<const std::uint8_t, 32> key) { return keyed<HmacMd5>(key); }

// Only a difference in length returns early; for equal lengths the loop runs to the end wherever
// the bytes differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace bravindle
