#pragma once

// A std::array<T, N> as a JSON array of exactly N elements: the capsule forms carry a 32-byte
// digest as 32 byte values. Anything but an array fails "invalid type: <found>, expected an
// array of length N"; too few elements "invalid length n, expected an array of length N"; one
// too many "trailing characters" (from a parsed value: "invalid length n, ...").
//
// Data only, like codec.hpp; detail/fixed_list_walk.hpp reads and writes it.

#include <cstddef>
#include <cstdint>

#include "fenra/codecs/codec.hpp"

namespace fenra::codecs {

template <typename Elem, std::size_t N>
struct FixedList {
  Elem elem;
};

template <std::size_t N, typename Elem>
constexpr FixedList<Elem, N> fixed_list(Elem elem) {
  return {elem};
}

// N bytes, each a JSON integer from 0 to 255.
template <std::size_t N>
constexpr FixedList<Integer<std::uint8_t>, N> fixed_bytes() {
  return {};
}

}  // namespace fenra::codecs
