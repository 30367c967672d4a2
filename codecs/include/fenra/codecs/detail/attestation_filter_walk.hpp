#pragma once

// Reading and writing the enumeration kinds of attestation_filter.hpp. Included only by codec
// sources; the overloads stand in namespace fenra::codecs beside the kinds, for the record
// walk's argument-dependent lookup.

#include <string>
#include <type_traits>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/attestation_filter.hpp"
#include "fenra/codecs/detail/request_walk.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/value_source.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace attestation_filter_detail {

// Refuses, with "expected value" at its first byte, a value that is neither string nor object.
template <typename Src>
void expect_string_or_object(Src& src) {
  const base::json::Token token = src.peek_value();
  if (token == base::json::Token::String || token == base::json::Token::Object) return;
  if constexpr (std::is_same_v<Src, base::json::Reader>) {
    throw detail::expected_value_here(src, false);
  } else {
    throw ValueReadError(
        ValueReadError::Kind::ExpectedValue,
        std::string(base::json::ParseError::text_of(base::json::ParseError::Kind::ExpectedValue)));
  }
}

}  // namespace attestation_filter_detail

template <typename Src, typename Inner>
auto read_kind(Src& src, const StringOrObject<Inner>& kind) {
  using detail::read_kind;
  attestation_filter_detail::expect_string_or_object(src);
  return read_kind(src, kind.inner);
}
template <typename Inner, typename T>
void write_kind(std::string& out, const StringOrObject<Inner>& kind, const T& value) {
  using detail::write_kind;
  write_kind(out, kind.inner, value);
}
template <typename Inner, typename T>
base::json::Value kind_value(const StringOrObject<Inner>& kind, const T& value) {
  using detail::kind_value;
  return kind_value(kind.inner, value);
}

template <typename Src, typename E>
E read_kind(Src& src, WordOmittedAt<E>) {
  attestation_filter_detail::expect_string_or_object(src);
  return detail::read_kind(src, Word<E>{});
}
template <typename E>
void write_kind(std::string& out, WordOmittedAt<E>, E value) {
  detail::write_kind(out, Word<E>{}, value);
}
template <typename E>
base::json::Value kind_value(WordOmittedAt<E>, E value) {
  return detail::kind_value(Word<E>{}, value);
}
template <typename E>
bool kind_empty(WordOmittedAt<E> kind, E value) {
  return value == kind.omitted;
}

}  // namespace fenra::codecs
