#include "fenra/store/keyed_hash.hpp"

#include <random>

#include "fenra/base/siphash.hpp"

namespace fenra::store {

const std::array<std::uint8_t, 16>& process_hash_key() {
  // Bucket placement only needs to be unguessable from outside the process; the operating
  // system's generator behind std::random_device is ample for that.
  static const std::array<std::uint8_t, 16> key = [] {
    std::random_device device;
    std::array<std::uint8_t, 16> k{};
    for (std::size_t i = 0; i < k.size(); i += 4) {
      const std::uint32_t word = device();
      for (std::size_t j = 0; j < 4; ++j) k[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    return k;
  }();
  return key;
}

std::size_t KeyedHash::operator()(std::string_view text) const noexcept {
  return static_cast<std::size_t>(
      base::siphash<1, 3>(process_hash_key(),
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::size_t KeyedHash::hash_pair(std::string_view first, std::string_view second) noexcept {
  // The two keyed hashes, hashed again under the key: equal pairs need both halves to collide.
  std::array<std::uint8_t, 16> halves{};
  const std::uint64_t h[2] = {
      base::siphash<1, 3>(process_hash_key(),
                    std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())),
      base::siphash<1, 3>(
          process_hash_key(),
          std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()))};
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < 8; ++i) halves[8 * w + i] = static_cast<std::uint8_t>(h[w] >> (8 * i));
  }
  return static_cast<std::size_t>(base::siphash<1, 3>(process_hash_key(), halves));
}

}  // namespace fenra::store
