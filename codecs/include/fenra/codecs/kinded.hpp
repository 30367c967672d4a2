#pragma once

// A value kind for an enumeration whose variants carry members, held as one plain struct: an
// enum member names the variant and the struct's other members hold what the variants carry.
// Each variant lists the members it carries as a field table over that same struct (a table with
// no fields for a variant that carries nothing), so a member is declared once per variant and
// read and written by the ordinary record walk.
//
//   struct Scope { enum class Kind { Public, Cohort } kind{}; std::string cohort_id; };
//   inline constexpr auto kCohort = table<Scope>("variant Scope::Cohort",
//                                                required("cohort_id", &Scope::cohort_id));
//   inline constexpr auto kNone = table<Scope>("variant Scope::Public");
//   inline constexpr auto kScope = kinded<Scope>("Scope", EnumForm::internal, "kind", &Scope::kind,
//       kind_variant(Scope::Kind::Public, "public", kNone),
//       kind_variant(Scope::Kind::Cohort, "cohort", kCohort));
//
// Forms:
// - internal: an object whose member `tag` holds the word, anywhere among the members; the other
//   members are held until the object closes and are then read by the variant's table (members
//   it does not name are ignored; a variant without fields ignores them all). Also read from an
//   array whose first element is the word and whose further elements are the variant's members
//   in table order. Written as an object: the tag first, then the variant's members.
// - external: a variant without fields is its bare word; one with a single field is an object
//   {"word": value} (a newtype); one with more fields is {"word": {members...}}.
// - adjacent: each variant carries at most one field. An object whose member `tag` holds the word
//   and whose member `content` holds the field, in either order, other members skipped; a
//   variant without a field takes `content` absent or null. Also read from an array of exactly
//   two elements, the word (a string) and the content. Written as {"tag":word,"content":field},
//   `content` left out for a variant without a field.
//
// Members that no variant of the value names are neither read nor written; they keep their
// defaults, so equal values compare equal.
//
// Data only; detail/kinded_walk.hpp reads and writes it and is included only by codec sources.

#include <string_view>
#include <tuple>
#include <type_traits>

#include "fenra/codecs/codec.hpp"

namespace fenra::codecs {

template <typename E, typename Table>
struct KindVariant {
  E value;
  std::string_view word;
  const Table* content;  // static storage; the table's name is "variant <Enum>::<Variant>"
};

template <typename E, typename Table>
constexpr KindVariant<E, Table> kind_variant(E value, std::string_view word, const Table& content) {
  return {value, word, &content};
}

template <typename R, typename E, typename... V>
struct Kinded {
  std::string_view name;  // the enum's type name, for invalid-type texts
  EnumForm form;          // internal or external
  std::string_view tag;   // the tag member of the internal and adjacent forms
  E R::*kind;
  std::tuple<V...> variants;  // declaration order: the order the unknown-variant text lists
  // Internal and adjacent forms, in the object form: the tag's value is read as an enum of its own, whose variants carry
  // nothing: the word as a string, or an object whose one member is the word holding null. Any
  // other value is refused "expected value" (the default, a variant identifier, refuses it with
  // "invalid type: ..., expected variant identifier").
  bool tag_is_unit_enum = false;
  std::string_view content;  // adjacent form: the member that holds the variant's field
};

template <typename R, typename E, typename... V>
constexpr Kinded<R, E, V...> kinded(std::string_view name, EnumForm form, std::string_view tag,
                                    E R::*kind, V... variants) {
  return {name, form, tag, kind, std::tuple<V...>(variants...), false, {}};
}

// An adjacently tagged kind: the word under `tag`, the variant's one field under `content`.
template <typename R, typename E, typename... V>
constexpr Kinded<R, E, V...> adjacently_kinded(std::string_view name, std::string_view tag,
                                               std::string_view content, E R::*kind,
                                               V... variants) {
  static_assert(((std::remove_cvref_t<decltype(*variants.content)>::size <= 1) && ...),
                "an adjacently tagged variant carries at most one field");
  return {name, EnumForm::adjacent, tag, kind, std::tuple<V...>(variants...), false, content};
}

// The same kind with its tag read as a unit-variant enum (see Kinded::tag_is_unit_enum).
template <typename R, typename E, typename... V>
constexpr Kinded<R, E, V...> with_unit_enum_tag(Kinded<R, E, V...> kinded) {
  kinded.tag_is_unit_enum = true;
  return kinded;
}

}  // namespace fenra::codecs
