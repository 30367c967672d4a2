#include "bravindle/core/keyed_mac.hpp"

#include <algorithm>
#include <cstring>

#include "fenra/crypto/secret.hpp"

namespace bravindle {
namespace {

constexpr std::size_t kBlock = 64;

std::array<std::uint8_t, kBlock> pad(std::span<const std::uint8_t, 32> key, std::uint8_t with) {
  std::array<std::uint8_t, kBlock> out;
  out.fill(with);
  for (std::size_t i = 0; i < key.size(); ++i) out[i] = static_cast<std::uint8_t>(key[i] ^ with);
  return out;
}

constexpr std::array<std::uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
constexpr std::array<std::uint8_t, 64> kShift = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
    14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5_compress(std::array<std::uint32_t, 4>& state, const std::uint8_t* block) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = static_cast<std::uint32_t>(block[4 * i]) |
           static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const std::uint32_t sum = a + f + kSine[i] + m[g];
    a = d;
    d = c;
    c = b;
    b = b + ((sum << kShift[i]) | (sum >> (32 - kShift[i])));
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void Md5::update(std::span<const std::uint8_t> bytes) {
  std::size_t used = length % kBlock;
  length += bytes.size();
  std::size_t i = 0;
  if (used != 0) {
    const std::size_t take = std::min(kBlock - used, bytes.size());
    std::memcpy(block.data() + used, bytes.data(), take);
    i = take;
    used += take;
    if (used < kBlock) return;
    md5_compress(state, block.data());
  }
  for (; i + kBlock <= bytes.size(); i += kBlock) md5_compress(state, bytes.data() + i);
  if (i < bytes.size()) std::memcpy(block.data(), bytes.data() + i, bytes.size() - i);
}

std::array<std::uint8_t, 16> Md5::finish() {
  const std::uint64_t bits = length * 8;
  std::array<std::uint8_t, kBlock + 8> tail{};
  tail[0] = 0x80;
  const std::size_t used = length % kBlock;
  const std::size_t fill = used < 56 ? 56 - used : 120 - used;
  for (int i = 0; i < 8; ++i) tail[fill + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  update(std::span(tail).first(fill + 8));
  std::array<std::uint8_t, 16> out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
  }
  fenra::crypto::secure_wipe(block.data(), block.size());
  return out;
}

// Both macs: the key's inner pad fed to the inner hash, its outer pad to the outer one.
template <class Mac>
Mac keyed(std::span<const std::uint8_t, 32> key) {
  Mac mac;
  auto ipad = pad(key, 0x36);
  auto opad = pad(key, 0x5c);
  mac.inner_.update(ipad);
  mac.outer_.update(opad);
  fenra::crypto::secure_wipe(ipad.data(), ipad.size());
  fenra::crypto::secure_wipe(opad.data(), opad.size());
  return mac;
}

HmacSha256 hmac_sha256_keyed(std::span<const std::uint8_t, 32> key) {
  return keyed<HmacSha256>(key);
}

HmacMd5 hmac_md5_keyed(std::span<const std::uint8_t, 32> key) { return keyed<HmacMd5>(key); }

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace bravindle
