/*
 * Computes a keyed 64-bit digest by mixing the message into four words, eight bytes at a time,
 * then running extra rounds and xoring the words together.
 */
#include "store/sqlite/siphash.hpp"

#include <bit>
#include <cstddef>

namespace fenra::persist::store::sqlite {

namespace {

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

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Builds the value by shifts, so the result does not depend on the host's byte order. n must be at
// most 8, and 0 gives 0.
std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> message, std::uint64_t k0, std::uint64_t k1) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // Rounds down to a multiple of 8: 13 bytes give 8, leaving 5 for the last block.
  const std::size_t full = message.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le64(message.data() + i, 8));
  // Last block: the remaining bytes, zero-filled, with the length's low byte on top.
  std::uint64_t last = load_le64(message.data() + full, message.size() - full) |
                       (static_cast<std::uint64_t>(message.size() & 0xff) << 56);
  // Runs even when no bytes remain, so the length is always mixed in.
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace fenra::persist::store::sqlite
