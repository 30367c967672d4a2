/*
 * Computes SipHash, a keyed 64-bit hash, with the rounds per word (C) and the final rounds (D) as
 * template parameters. siphash takes the key as 16 bytes and siphash13 as two words; both end in
 * siphash_words, so a key split in little-endian order gives the same result either way.
 */
#include "fenra/base/siphash.hpp"

#include <bit>
#include <cstddef>

namespace fenra::base {

namespace {

// Assembles the number by shifts, so the result does not depend on the machine's byte order. n
// must be at most 8; missing high bytes stay zero.
std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

template <int C, int D>
std::uint64_t siphash_words(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  };
  // Rounds down to a multiple of 8, which leaves at most 7 bytes and so a free top byte for the
  // length. For 13 bytes, one full word is compressed, then 5 bytes combined with 13 << 56.
  const std::size_t full = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) compress(load_le64(data.data() + i, 8));
  // The last block: the remaining bytes, zero-filled, with the length's low byte on top.
  compress(load_le64(data.data() + full, data.size() - full) |
           (static_cast<std::uint64_t>(data.size() & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

template <int C, int D>
std::uint64_t siphash(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> data) {
  return siphash_words<C, D>(load_le64(key.data(), 8), load_le64(key.data() + 8, 8), data);
}

// The template body is visible only in this source file, so another C and D pair needs its own
// instantiation here.
template std::uint64_t siphash<1, 3>(const std::array<std::uint8_t, 16>&,
                                     std::span<const std::uint8_t>);
template std::uint64_t siphash<2, 4>(const std::array<std::uint8_t, 16>&,
                                     std::span<const std::uint8_t>);

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
  return siphash_words<1, 3>(k0, k1, data);
}

}  // namespace fenra::base
