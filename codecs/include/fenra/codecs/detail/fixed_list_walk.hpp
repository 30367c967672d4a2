#pragma once

// Reading and writing FixedList (fixed_list.hpp). The overloads live in fenra::codecs, beside the
// kind, so that the record walk's unqualified calls find them by argument-dependent lookup.
// Included only by codec sources.

#include <array>
#include <cstddef>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/fixed_list.hpp"

namespace fenra::codecs {

template <typename Src, typename Elem, std::size_t N>
auto read_kind(Src& src, FixedList<Elem, N> kind) {
  using detail::read_kind;
  const std::string expected = "an array of length " + std::to_string(N);
  std::array<decltype(read_kind(src, kind.elem)), N> out{};
  src.begin_array(expected);
  for (std::size_t i = 0; i < N; ++i) {
    if (!src.next_element()) {
      throw src.error("invalid length " + std::to_string(i) + ", expected " + expected);
    }
    out[i] = read_kind(src, kind.elem);
  }
  detail::end_record_array(src, expected);
  return out;
}

template <typename Elem, std::size_t N, typename T>
void write_kind(std::string& out, FixedList<Elem, N> kind, const std::array<T, N>& v) {
  detail::write_kind(out, ListOf<Elem>{kind.elem}, v);
}

template <typename Elem, std::size_t N, typename T>
base::json::Value kind_value(FixedList<Elem, N> kind, const std::array<T, N>& v) {
  return detail::kind_value(ListOf<Elem>{kind.elem}, v);
}

}  // namespace fenra::codecs
