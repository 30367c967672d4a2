#pragma once

// The record codec vocabulary. A record type declares its fields once, in declaration order, as
// a constexpr table:
//
//   template <>
//   inline constexpr auto fields<Peer> = table<Peer>("Peer",
//       required("key_id", &Peer::key_id),
//       optional_omitted("seen_at", &Peer::seen_at),
//       defaulted("roles", &Peer::roles));
//
// One generic reader (over JSON text, bytes or a parsed value) and two writers (compact text and
// a JSON value) walk that table; they live in detail/walk.hpp, which only codec sources include.
// This header is data only, so record headers that publish their tables stay light.
//
// Declaration order is the order of the array form and of the text writer's members. The kind
// of a field's value follows from its C++ type (std::string, bool, integers, double,
// base::Instant, json::Value as a free value, std::vector, string-keyed maps, enums with a word
// table, records with a table of their own); a field may also name its kind explicitly, which is
// how one struct is read in a second form (a table of fewer fields over the same struct).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::codecs {

// A read from a parsed JSON value failed. The text is the one the text reader gives for the same
// fault, without a position: a value has none.
class ValueReadError : public base::Error {
 public:
  using Kind = base::json::ParseError::Kind;
  ValueReadError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// ---- value kinds ----

struct Text {};     // a JSON string, escapes resolved
struct Boolean {};  // true or false
template <typename Int>
struct Integer {};    // no fraction or exponent, within the width of Int
struct Float {};      // any JSON number, held as the nearest double
struct Timestamp {};  // base::Instant as RFC 3339 text, read leniently, written in UTC with Z
struct FreeValue {};  // any JSON value; objects ordered by key, numbers keep their text

// A nested record read and written by `table`, which must have static storage (a `fields<T>`
// specialization or another inline constexpr table).
template <typename Table>
struct Nested {
  const Table* table;
};
template <typename Elem>
struct ListOf {  // a JSON array
  Elem elem;
};
template <typename Elem>
struct MapOf {  // a JSON object of text to Elem; a repeated key keeps its last value
  Elem elem;
};

// Enumerations of words. `bare`: a JSON string only. `external`: written as the string, read
// from the string or from a one-member object whose key is the word and whose value is null.
// `internal`: an object whose member `tag` holds the word, found anywhere among the members.
// `adjacent` (kinded values only, kinded.hpp): the word under one member, the content under another.
enum class EnumForm : std::uint8_t { bare, external, internal, adjacent };

template <typename E>
struct WordOf {
  E value;
  std::string_view word;
};

template <typename E, std::size_t N>
struct Words {
  std::string_view name;  // the enum's type name, for invalid-type texts
  EnumForm form;
  std::string_view tag;            // the tag member of the internal form
  std::array<WordOf<E>, N> words;  // declaration order: the order the unknown-variant text lists
};

template <typename E, std::size_t N>
constexpr Words<E, N> word_table(std::string_view name, EnumForm form, const WordOf<E> (&w)[N],
                                 std::string_view tag = {}) {
  Words<E, N> out{name, form, tag, {}};
  for (std::size_t i = 0; i < N; ++i) out.words[i] = w[i];
  return out;
}

// Specialized per enum type with a word_table.
template <typename E>
inline constexpr std::nullptr_t enum_words = nullptr;

template <typename E>
struct Word {};

// ---- fields and tables ----

enum class Read : std::uint8_t {
  required,   // absent fails "missing field `k`"
  optional,   // absent or null gives none; the member is a std::optional
  defaulted,  // absent keeps the member's default (as a rule the empty list); null is refused
};

enum class Write : std::uint8_t {
  always,
  omit_when_none,  // an optional left out when none, a defaulted container when empty
  null_when_none,  // an optional written as null when none
};

template <typename R, typename M, typename K>
struct Field {
  using record_type = R;
  using member_type = M;
  using kind_type = K;

  std::string_view key;
  M R::*member;
  K kind;
  Read read;
  Write write;
  // An optional or defaulted field whose element the array form must carry (null allowed).
  bool required_in_array = false;
};

template <typename R, typename... F>
struct Table {
  using record_type = R;
  static constexpr std::size_t size = sizeof...(F);

  std::string_view name;  // the record type's name, as "struct <name>" in reader texts
  std::tuple<F...> fields;
};

// Specialized per record type with its table.
template <typename T>
inline constexpr std::nullptr_t fields = nullptr;

template <typename T>
inline constexpr bool has_fields =
    !std::is_same_v<std::remove_cv_t<decltype(fields<T>)>, std::nullptr_t>;

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
concept StringMap = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::is_same_v<typename T::key_type, std::string>;

}  // namespace detail

// The kind a value of type T takes unless a field names another.
template <typename T>
constexpr auto default_kind() {
  if constexpr (std::is_same_v<T, std::string>) {
    return Text{};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Boolean{};
  } else if constexpr (std::is_integral_v<T>) {
    return Integer<T>{};
  } else if constexpr (std::is_same_v<T, double>) {
    return Float{};
  } else if constexpr (std::is_same_v<T, base::Instant>) {
    return Timestamp{};
  } else if constexpr (std::is_same_v<T, base::json::Value>) {
    return FreeValue{};
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(!std::is_same_v<decltype(enum_words<T>), const std::nullptr_t>,
                  "an enum field needs an enum_words table");
    return Word<T>{};
  } else if constexpr (detail::IsVector<T>::value) {
    return ListOf<decltype(default_kind<typename T::value_type>())>{
        default_kind<typename T::value_type>()};
  } else if constexpr (detail::StringMap<T>) {
    return MapOf<decltype(default_kind<typename T::mapped_type>())>{
        default_kind<typename T::mapped_type>()};
  } else {
    static_assert(has_fields<T>, "a nested record needs a fields<T> table");
    return Nested<std::remove_cv_t<decltype(fields<T>)>>{&fields<T>};
  }
}

template <typename Table>
constexpr Nested<Table> record(const Table& table) {
  return {&table};
}
template <typename Elem>
constexpr ListOf<Elem> list_of(Elem elem) {
  return {elem};
}

namespace detail {

template <typename M>
using ValueOf =
    typename std::conditional_t<IsOptional<M>::value, IsOptional<M>, std::type_identity<M>>::type;

template <typename R, typename M, typename K>
constexpr Field<R, M, K> make_field(std::string_view key, M R::*member, K kind, Read read,
                                    Write write) {
  return {key, member, kind, read, write, false};
}

}  // namespace detail

// Required, always written.
template <typename R, typename M, typename K = decltype(default_kind<M>())>
constexpr auto required(std::string_view key, M R::*member, K kind = default_kind<M>()) {
  return detail::make_field(key, member, kind, Read::required, Write::always);
}
// Optional (absent or null is none), left out when none.
template <typename R, typename M, typename K = decltype(default_kind<detail::ValueOf<M>>())>
constexpr auto optional_omitted(std::string_view key, M R::*member,
                                K kind = default_kind<detail::ValueOf<M>>()) {
  static_assert(detail::IsOptional<M>::value, "an optional field needs a std::optional member");
  return detail::make_field(key, member, kind, Read::optional, Write::omit_when_none);
}
// Optional (absent or null is none), written as null when none.
template <typename R, typename M, typename K = decltype(default_kind<detail::ValueOf<M>>())>
constexpr auto optional_null(std::string_view key, M R::*member,
                             K kind = default_kind<detail::ValueOf<M>>()) {
  static_assert(detail::IsOptional<M>::value, "an optional field needs a std::optional member");
  return detail::make_field(key, member, kind, Read::optional, Write::null_when_none);
}
// Defaulted when absent, always written.
template <typename R, typename M, typename K = decltype(default_kind<M>())>
constexpr auto defaulted(std::string_view key, M R::*member, K kind = default_kind<M>()) {
  return detail::make_field(key, member, kind, Read::defaulted, Write::always);
}
// Defaulted when absent, left out when empty.
template <typename R, typename M, typename K = decltype(default_kind<M>())>
constexpr auto defaulted_omitted(std::string_view key, M R::*member, K kind = default_kind<M>()) {
  return detail::make_field(key, member, kind, Read::defaulted, Write::omit_when_none);
}
// The array form must carry this optional or defaulted field's element (null allowed).
template <typename R, typename M, typename K>
constexpr Field<R, M, K> in_array_required(Field<R, M, K> field) {
  field.required_in_array = true;
  return field;
}

template <typename R, typename... F>
constexpr Table<R, F...> table(std::string_view name, F... f) {
  static_assert((std::is_same_v<typename F::record_type, R> && ...),
                "every field must belong to the record");
  return {name, std::tuple<F...>(f...)};
}

}  // namespace fenra::codecs
