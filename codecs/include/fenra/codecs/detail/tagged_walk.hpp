#pragma once

// Reading and writing the kinds of tagged.hpp, on top of the record walk. Included only by codec
// sources.
//
// The overloads live in namespace fenra::codecs, beside the kinds, so that the record walk's
// unqualified calls find them by argument-dependent lookup; each body brings the walk's own
// overloads in with using-declarations for the kinds it nests.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/value_source.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/tagged.hpp"

namespace fenra::codecs {

namespace tagged_detail {

namespace json = base::json;

// An invalid-type refusal whose text the caller composes ("invalid type: unit variant, ...").
inline json::ParseError type_error(json::Reader& reader, std::string text) {
  return json::ParseError(json::ParseError::Kind::InvalidType, std::move(text), reader.line(),
                          reader.column());
}
// Overload resolution on the source picks the exception type. A tree source supplies no line or
// column, so this error carries only its kind and text.
inline ValueReadError type_error(detail::ValueSource&, std::string text) {
  return ValueReadError(ValueReadError::Kind::InvalidType, std::move(text));
}

// Re-raises a refusal met while reading a buffered tree as the source's own, where it stands.
inline json::ParseError relocated(json::Reader& reader, const ValueReadError& e) {
  // Kind and message are kept; only the position is new, taken from the outer reader because the
  // buffered tree has none to offer.
  return json::ParseError(e.kind(), e.message(), reader.line(), reader.column());
}
// When internal enums nest, the inner one is itself read from a buffered tree. Its refusal passes
// through here unchanged until a level that reads from a json::Reader gives it a position.
inline ValueReadError relocated(detail::ValueSource&, const ValueReadError& e) { return e; }

template <typename T>
std::string unknown_word(const T& tagged, std::string_view word) {
  // A non-empty declared list replaces the words of the variants in the message; otherwise they
  // are listed in declaration order.
  if (!tagged.declared.empty()) return detail::unknown_variant(word, tagged.declared);
  constexpr std::size_t n = std::tuple_size_v<decltype(tagged.variants)>;
  std::array<std::string_view, n> words{};
  detail::for_each_field(tagged.variants,
                         [&](const auto& decl, std::size_t i) { words[i] = decl.word; });
  return detail::unknown_variant(word, words);
}

// The index of the alternative named `word`, or the unknown-variant refusal.
template <typename Src, typename T>
std::size_t index_of(Src& src, const T& tagged, std::string_view word) {
  // The number of variants serves as "not found", being one past the last valid index: with three
  // variants, 3 means no match.
  std::size_t index = std::tuple_size_v<decltype(tagged.variants)>;
  detail::for_each_field(tagged.variants, [&](const auto& decl, std::size_t i) {
    // Testing for the "not found" value first makes the earliest declaration win if two share a
    // word.
    if (index == std::tuple_size_v<decltype(tagged.variants)> && decl.word == word) index = i;
  });
  if (index == std::tuple_size_v<decltype(tagged.variants)>)
    throw src.error(unknown_word(tagged, word));
  return index;
}

// Calls fn(decl, std::integral_constant<I>) for the decl at `index`.
template <typename Tuple, typename Fn>
void visit_spec(const Tuple& decls, std::size_t index, Fn&& fn) {
  // The fold instantiates fn for every declaration though it runs for one at most, so fn's body
  // must compile for all of them; hence the `if constexpr` in the callers. An index out of range
  // calls nothing and would leave a caller's optional empty, so pass only what index_of returned.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (fn(std::get<I>(decls), std::integral_constant<std::size_t, I>{}), 0) : 0), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Names the payload's shape for refusal texts. The tests mirror read_payload: unit first, then a
// payload with a `kind` member, and whatever is left is taken to hold a record table.
template <typename Payload>
constexpr std::string_view shape_of() {
  if constexpr (std::is_same_v<Payload, UnitPayload>) {
    return "unit variant";
  } else if constexpr (requires { Payload{}.kind; }) {
    return "newtype variant";
  } else {
    return "struct variant";
  }
}

// Reads the payload of the alternative at I where `src` stands.
template <typename V, std::size_t I, typename Src, typename Payload>
V read_payload(Src& src, const Payload& payload) {
  using Alt = std::variant_alternative_t<I, V>;
  using detail::read_kind;
  using detail::read_record;
  if constexpr (std::is_same_v<Payload, UnitPayload>) {
    // A unit variant written as an object member must carry null, as in {"word":null}; any other
    // value is refused.
    if (!src.take_null()) throw src.invalid_type("unit variant");
    // Building by index rather than by type keeps two alternatives of the same type apart.
    return V(std::in_place_index<I>, Alt{});
  } else if constexpr (requires { payload.kind; }) {
    Alt alt{};
    alt.value = read_kind(src, payload.kind);
    return V(std::in_place_index<I>, std::move(alt));
  } else {
    // A struct variant has no wrapper: the record read from the table is the alternative itself.
    return V(std::in_place_index<I>, read_record(src, *payload.table));
  }
}

template <typename Src, typename V, typename... Decls>
V read_external(Src& src, const Tagged<V, Decls...>& tagged) {
  const std::string expected = "enum " + std::string(tagged.name);
  const json::Token token = src.peek_value();
  if (token == json::Token::String) {
    // The word is a view into the source, so it is resolved to an index at once, before anything
    // else is read.
    const std::size_t index = index_of(src, tagged, src.read_string_view("variant identifier"));
    std::optional<V> out;
    visit_spec(tagged.variants, index, [&](const auto& decl, auto i) {
      using Payload = std::remove_cvref_t<decltype(decl.payload)>;
      if constexpr (std::is_same_v<Payload, UnitPayload>) {
        out.emplace(std::in_place_index<decltype(i)::value>);
      } else {
        // A bare string has no room for a body, so only unit variants may be named this way.
        throw type_error(
            src, "invalid type: unit variant, expected " + std::string(shape_of<Payload>()));
      }
    });
    return std::move(*out);
  }
  if (token != json::Token::Object) throw src.invalid_type(expected);
  src.begin_object(expected);
  auto key = src.next_key();
  if (!key) throw src.error("invalid length 0, expected map with a single key");
  const std::size_t index = index_of(src, tagged, *key);
  std::optional<V> out;
  visit_spec(tagged.variants, index, [&](const auto& decl, auto i) {
    out.emplace(read_payload<V, decltype(i)::value>(src, decl.payload));
  });
  // Asking for another key after the payload either meets the end of the object or finds a second
  // member. For {"a":1,"b":2} the refusal comes once the key b is read, before its value.
  if (src.next_key()) throw src.error("invalid length 2, expected map with a single key");
  return std::move(*out);
}

// The internal form is read in one pass: the tag is taken where it stands, every other member
// is kept (repeats included) and, once the object has closed, the chosen variant's fields are
// read from what was kept. Refusals of that last read stand after the closing brace.
template <typename Src, typename V, typename... Decls>
V read_internal(Src& src, const Tagged<V, Decls...>& tagged) {
  // Stays empty until the tag has been met, which lets one variable detect both a repeated tag and
  // a missing one.
  std::optional<std::size_t> index;
  json::Value fields;
  // The positional form puts the word first and the fields after it: ["word",1,2] selects the
  // variant and leaves [1,2] to be read as its payload. Without the positional flag an array goes
  // on to begin_object.
  if (tagged.positional && src.peek_value() == json::Token::Array) {
    src.begin_array({});  // the kind was peeked
    if (!src.next_element()) throw src.error("missing field `" + std::string(tagged.tag) + "`");
    index = index_of(src, tagged, src.read_string_view("variant identifier"));
    json::Array rest;
    while (src.next_element()) rest.push_back(src.read_value());
    fields = json::Value(std::move(rest));
  } else {
    src.begin_object("internally tagged enum " + std::string(tagged.name));
    json::Object rest;
    while (auto key = src.next_key()) {
      if (*key == tagged.tag) {
        if (index) throw src.error("duplicate field `" + std::string(tagged.tag) + "`");
        // The word is judged where the tag stands, so an unknown variant is refused before any
        // later member is read.
        index = index_of(src, tagged, src.read_string_view("variant identifier"));
        continue;
      }
      std::string name(*key);  // the view dies with the next read
      // Appending keeps repeated keys in the buffer, so the payload's reader meets them as they
      // were written.
      rest.push_back(std::move(name), src.read_value());
    }
    if (!index) throw src.error("missing field `" + std::string(tagged.tag) + "`");
    fields = json::Value(std::move(rest));
  }
  std::optional<V> out;
  visit_spec(tagged.variants, *index, [&](const auto& decl, auto i) {
    using Payload = std::remove_cvref_t<decltype(decl.payload)>;
    constexpr std::size_t I = decltype(i)::value;
    if constexpr (std::is_same_v<Payload, UnitPayload>) {
      out.emplace(std::in_place_index<I>);  // the other members are not looked at
    } else {
      // A newtype variant's payload is read from the members beside the tag, as a struct
      // variant's fields are.
      detail::ValueSource inner(fields);
      // The buffered tree throws its own error type, while callers expect the one that belongs to
      // src, hence the translation.
      try {
        out.emplace(read_payload<V, I>(inner, decl.payload));
      } catch (const ValueReadError& e) {
        throw relocated(src, e);
      }
    }
  });
  return std::move(*out);
}

// Counterpart of visit_spec for writing, driven by the alternative the value holds. A variant left
// valueless by an exception matches no index, so fn is not called and nothing is written.
template <typename V, typename Decls, typename Fn>
void visit_alternative(const V& value, const Decls& decls, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((value.index() == I ? (fn(std::get<I>(decls), std::get<I>(value)), 0) : 0), ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace tagged_detail

template <typename Src, typename V, typename... Decls>
V read_kind(Src& src, const Tagged<V, Decls...>& tagged) {
  return tagged.form == EnumForm::internal ? tagged_detail::read_internal(src, tagged)
                                           : tagged_detail::read_external(src, tagged);
}

template <typename V, typename... Decls>
void write_kind(std::string& out, const Tagged<V, Decls...>& tagged, const V& value) {
  using detail::write_kind;
  using detail::write_record;
  tagged_detail::visit_alternative(value, tagged.variants, [&](const auto& decl, const auto& alt) {
    using Payload = std::remove_cvref_t<decltype(decl.payload)>;
    // The form is known only at run time, so both layouts are compiled for every alternative.
    if (tagged.form == EnumForm::internal) {
      out.push_back('{');
      base::json::write_string(tagged.tag, out);
      out.push_back(':');
      base::json::write_string(decl.word, out);
      if constexpr (!std::is_same_v<Payload, UnitPayload>) {
        // The payload is written to a buffer of its own so that its braces can be dropped and its
        // members placed beside the tag. This requires a newtype payload that writes as an object.
        std::string fields;
        if constexpr (requires { decl.payload.kind; }) {
          write_kind(fields, decl.payload.kind, alt.value);
        } else {
          write_record(*decl.payload.table, alt, fields);
        }
        if (fields.size() > 2) {  // an object's members, not "{}", follow the tag
          out.push_back(',');
          // Copies what lies between the braces: {"a":1} has 7 characters, so the 5 from position
          // 1 give "a":1.
          out.append(fields, 1, fields.size() - 2);
        }
      }
      out.push_back('}');
      return;
    }
    if constexpr (std::is_same_v<Payload, UnitPayload>) {
      base::json::write_string(decl.word, out);
    } else {
      out.push_back('{');
      base::json::write_string(decl.word, out);
      out.push_back(':');
      if constexpr (requires { decl.payload.kind; }) {
        write_kind(out, decl.payload.kind, alt.value);
      } else {
        write_record(*decl.payload.table, alt, out);
      }
      out.push_back('}');
    }
  });
}

template <typename V, typename... Decls>
base::json::Value kind_value(const Tagged<V, Decls...>& tagged, const V& value) {
  using detail::kind_value;
  using detail::record_value;
  namespace json = base::json;
  json::Value result;
  tagged_detail::visit_alternative(value, tagged.variants, [&](const auto& decl, const auto& alt) {
    using Payload = std::remove_cvref_t<decltype(decl.payload)>;
    if (tagged.form == EnumForm::internal) {
      // Starting from an empty object gives a unit variant a tree that holds the tag alone.
      json::Value fields = json::Object{};
      if constexpr (requires { decl.payload.kind; }) {
        fields = kind_value(decl.payload.kind, alt.value);
      } else if constexpr (!std::is_same_v<Payload, UnitPayload>) {
        fields = record_value(*decl.payload.table, alt);
      }
      // as_object requires that a newtype payload's tree be an object here, as the text form does.
      fields.as_object().set(std::string(tagged.tag), json::Value(decl.word));
      // The tag joins after the fields were laid out, so the keys are put in order again. The text
      // form differs: there the tag always comes first.
      detail::order_keys(fields);
      result = std::move(fields);
      return;
    }
    if constexpr (std::is_same_v<Payload, UnitPayload>) {
      result = json::Value(decl.word);
    } else {
      json::Object object;
      if constexpr (requires { decl.payload.kind; }) {
        object.push_back(std::string(decl.word), kind_value(decl.payload.kind, alt.value));
      } else {
        object.push_back(std::string(decl.word), record_value(*decl.payload.table, alt));
      }
      result = json::Value(std::move(object));
    }
  });
  return result;
}

// ---- Nullable ----

template <typename Src, typename Kind>
auto read_kind(Src& src, const Nullable<Kind>& kind) {
  using detail::read_kind;
  std::optional<decltype(read_kind(src, kind.inner))> out;
  // Null is tried before the inner kind, so an inner kind that accepts null itself never gets to
  // see one.
  if (!src.take_null()) out.emplace(read_kind(src, kind.inner));
  return out;
}
template <typename Kind, typename T>
void write_kind(std::string& out, const Nullable<Kind>& kind, const std::optional<T>& value) {
  using detail::write_kind;
  if (value) {
    write_kind(out, kind.inner, *value);
  } else {
    out += "null";
  }
}
template <typename Kind, typename T>
base::json::Value kind_value(const Nullable<Kind>& kind, const std::optional<T>& value) {
  using detail::kind_value;
  return value ? kind_value(kind.inner, *value) : base::json::Value(nullptr);
}

// ---- PairOf ----

template <typename Src, typename First, typename Second>
auto read_kind(Src& src, const PairOf<First, Second>& kind) {
  using detail::read_kind;
  constexpr std::string_view kExpected = "a tuple of size 2";
  src.begin_array(kExpected);
  if (!src.next_element()) throw src.error("invalid length 0, expected a tuple of size 2");
  // Each half is read in a statement of its own because the source is sequential; as two arguments
  // of one call their order would be unspecified.
  auto first = read_kind(src, kind.first);
  if (!src.next_element()) throw src.error("invalid length 1, expected a tuple of size 2");
  auto second = read_kind(src, kind.second);
  detail::end_record_array(src, kExpected);
  return std::pair<decltype(first), decltype(second)>(std::move(first), std::move(second));
}
template <typename First, typename Second, typename A, typename B>
void write_kind(std::string& out, const PairOf<First, Second>& kind, const std::pair<A, B>& v) {
  using detail::write_kind;
  out.push_back('[');
  write_kind(out, kind.first, v.first);
  out.push_back(',');
  write_kind(out, kind.second, v.second);
  out.push_back(']');
}
template <typename First, typename Second, typename A, typename B>
base::json::Value kind_value(const PairOf<First, Second>& kind, const std::pair<A, B>& v) {
  using detail::kind_value;
  return base::json::Value(
      base::json::Array{kind_value(kind.first, v.first), kind_value(kind.second, v.second)});
}

// ---- Settled ----

template <typename Src, typename Table>
typename Table::record_type read_kind(Src& src, const Settled<Table>& kind) {
  auto record = detail::read_record(src, *kind.table);
  // The settle function runs once the whole record is read, so it can judge fields against each
  // other. A null result accepts the record; any other is the refusal's text, raised where the
  // source then stands.
  if (const char* refusal = kind.settle(record)) throw src.error(refusal);
  return record;
}
// Writing does not call settle: the record goes out as its table gives it, and the same holds for
// the value tree below.
template <typename Table>
void write_kind(std::string& out, const Settled<Table>& kind,
                const typename Table::record_type& v) {
  detail::write_record(*kind.table, v, out);
}
template <typename Table>
base::json::Value kind_value(const Settled<Table>& kind, const typename Table::record_type& v) {
  return detail::record_value(*kind.table, v);
}

}  // namespace fenra::codecs
