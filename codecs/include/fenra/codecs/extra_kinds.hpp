#pragma once

// Value kinds beyond those of codec.hpp, in the same shape: a kind is a small constexpr value
// named by a field, and its read_kind / write_kind / kind_value (and, where its omission differs,
// kind_empty) overloads live here beside it, found by argument-dependent lookup from the generic
// walk.
//
// - WordOr<E>: an enum word with a catch-all. Read like the external form of Word<E> (a string,
//   or a one-member object whose key is the word and whose value is null), except that a word
//   outside enum_words<E> gives `other` instead of failing. Written as the word.
// - TextOmittedAt: text written and read like Text, but a field declared omit-when-none is left
//   out when its text equals `omitted` (a defaulted text whose default goes unwritten).
// - UuidText: a UUID in any of its text forms (crypto::read_uuid_text), held and written in its
//   36-character lower-case hyphenated form; another value is "invalid type: ..., expected a
//   formatted UUID string", a string that is no UUID "UUID parsing failed: {reason}".

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/crypto/uuid.hpp"

namespace fenra::codecs {

// A word table from words indexed by enumerator value (0, 1, ... in declaration order).
template <typename E, std::size_t N>
constexpr Words<E, N> indexed_words(std::string_view name, EnumForm form,
                                    const std::array<std::string_view, N>& words) {
  Words<E, N> out{name, form, {}, {}};
  for (std::size_t i = 0; i < N; ++i) out.words[i] = WordOf<E>{static_cast<E>(i), words[i]};
  return out;
}

template <typename E>
struct WordOr {
  E other;
};

template <typename E>
constexpr WordOr<E> word_or(E other) {
  return {other};
}

namespace detail {

template <typename E>
E word_or_lookup(std::string_view word, E other) {
  for (const auto& w : enum_words<E>.words)
    if (w.word == word) return w.value;
  return other;
}

template <typename E>
std::string_view word_or_word(E value) {
  for (const auto& w : enum_words<E>.words)
    if (w.value == value) return w.word;
  return {};
}

}  // namespace detail

template <typename Src, typename E>
E read_kind(Src& src, WordOr<E> kind) {
  std::string expected = "enum " + std::string(enum_words<E>.name);
  if (src.peek_value() == base::json::Token::Object) {
    src.begin_object(expected);
    auto key = src.next_key();
    if (!key) throw src.error("invalid length 0, expected map with a single key");
    E value = detail::word_or_lookup(*key, kind.other);
    if (!src.take_null()) throw src.invalid_type("unit variant");
    if (src.next_key()) throw src.error("invalid length 2, expected map with a single key");
    return value;
  }
  if (src.peek_value() != base::json::Token::String) throw src.invalid_type(expected);
  return detail::word_or_lookup(src.read_string_view("variant identifier"), kind.other);
}

template <typename E>
void write_kind(std::string& out, WordOr<E>, E value) {
  base::json::write_string(detail::word_or_word(value), out);
}

template <typename E>
base::json::Value kind_value(WordOr<E>, E value) {
  return base::json::Value(detail::word_or_word(value));
}

struct TextOmittedAt {
  std::string_view omitted;
};

template <typename Src>
std::string read_kind(Src& src, TextOmittedAt) {
  return std::string(src.read_string_view("a string"));
}

inline void write_kind(std::string& out, TextOmittedAt, const std::string& value) {
  base::json::write_string(value, out);
}

inline base::json::Value kind_value(TextOmittedAt, const std::string& value) {
  return base::json::Value(value);
}

inline bool kind_empty(TextOmittedAt kind, const std::string& value) {
  return value == kind.omitted;
}

struct UuidText {};

template <typename Src>
std::string read_kind(Src& src, UuidText) {
  const std::string_view text = src.read_string_view("a formatted UUID string");
  std::string reason;
  std::optional<std::string> uuid = crypto::read_uuid_text(text, reason);
  if (!uuid) throw src.error("UUID parsing failed: " + reason);
  return std::move(*uuid);
}

inline void write_kind(std::string& out, UuidText, const std::string& value) {
  base::json::write_string(value, out);
}

inline base::json::Value kind_value(UuidText, const std::string& value) {
  return base::json::Value(value);
}

}  // namespace fenra::codecs
