#pragma once

// Value kinds beyond codec.hpp's: enumerations whose variants carry payloads, values that may be
// null, two-element tuples and records checked after reading. Data only, like codec.hpp; the
// walk that reads and writes them is detail/tagged_walk.hpp, included only by codec sources.
//
// A tagged enumeration is a std::variant whose alternative i is declared by variant declaration i:
//
//   using Outcome = std::variant<records::Inserted, records::Refused<Reason>>;
//   inline constexpr auto kRefused = table<records::Refused<Reason>>(
//       "variant Outcome::refused", required("reason", &records::Refused<Reason>::reason));
//   inline constexpr auto kOutcome = tagged<Outcome>("Outcome", EnumForm::external, {},
//       unit("inserted"), struct_variant("refused", kRefused));
//
// Payload shapes: a unit variant (the alternative is an empty type); a newtype variant (the
// alternative holds its payload in a member `value`, read and written by the given kind); a
// struct variant (the alternative is the record of a table, which must have static storage).
// Forms: external, where a unit variant is its bare word and any other is a one-member object
// {"word": payload}; internal, where every variant is an object whose member `tag` holds the
// word and a struct variant's fields (or a newtype variant's object payload) stand beside it;
// with `positional` set, also an array of the word followed by the fields in order.
//
// The name of a struct variant's table is what reader texts put after "struct ": naming it
// "variant Outer::word" gives the texts "struct variant Outer::word with N elements".

#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>

#include "fenra/codecs/codec.hpp"

namespace fenra::codecs {

struct UnitPayload {};
template <typename Kind>
struct NewtypePayload {
  Kind kind;
};
template <typename Table>
struct StructPayload {
  const Table* table;
};

template <typename Payload>
struct VariantSpec {
  std::string_view word;
  Payload payload;
};

constexpr VariantSpec<UnitPayload> unit(std::string_view word) { return {word, {}}; }
template <typename Kind>
constexpr VariantSpec<NewtypePayload<Kind>> newtype(std::string_view word, Kind kind) {
  return {word, {kind}};
}
template <typename Table>
constexpr VariantSpec<StructPayload<Table>> struct_variant(std::string_view word,
                                                           const Table& table) {
  return {word, {&table}};
}

template <typename V, typename... Decls>
struct Tagged {
  static_assert(std::variant_size_v<V> == sizeof...(Decls), "one declaration per alternative");
  std::string_view name;  // the enum's type name, for invalid-type texts
  EnumForm form;          // external or internal
  std::string_view tag;   // the tag member of the internal form
  std::tuple<Decls...> variants;
  // The names the unknown-variant text lists, when the enum declares more variants than the
  // alternatives built here; empty: the alternatives' own words. A declared name without an
  // alternative reads as unknown.
  std::span<const std::string_view> declared = {};
  // Internal form only: an array also reads, its first element the word and the further ones
  // the variant's fields in order; an empty array lacks the tag.
  bool positional = false;
};

template <typename V, typename... Decls>
constexpr Tagged<V, Decls...> tagged(std::string_view name, EnumForm form, std::string_view tag,
                                     Decls... decls) {
  return {name, form, tag, std::tuple<Decls...>(decls...), {}, false};
}

// A value that may be null: a std::optional read and written by `inner`, null for none.
template <typename Kind>
struct Nullable {
  Kind inner;
};
template <typename Kind>
constexpr Nullable<Kind> nullable(Kind inner) {
  return {inner};
}

// A two-element JSON array read into a std::pair ("a tuple of size 2").
template <typename First, typename Second>
struct PairOf {
  First first;
  Second second;
};
template <typename First, typename Second>
constexpr PairOf<First, Second> pair_of(First first, Second second) {
  return {first, second};
}

// A record read by its table, then settled by `settle`, which may adjust it and returns null or
// the text of a refusal (reported where the record ends).
template <typename Table>
struct Settled {
  const Table* table;
  const char* (*settle)(typename Table::record_type&);
};
template <typename Table>
constexpr Settled<Table> settled(const Table& table,
                                 const char* (*settle)(typename Table::record_type&)) {
  return {&table, settle};
}

}  // namespace fenra::codecs
