/*
 * Turns records whose populated members depend on an enumerator into JSON and back, in three
 * layouts: the variant word as a member beside the others (internal), word and content as two
 * named members (adjacent), or the word as a bare string or sole key (external). Reading resolves
 * the word against the variant list, sets the enumerator on a default-built record, then fills
 * that variant's members from its table. Members that must wait for the word are held as a value
 * tree and replayed through a ValueSource, with refusals raised again at the source's position.
 * Writing picks the variant by its enumerator instead.
 */
#pragma once

// Reading and writing Kinded (kinded.hpp) on top of the record walk. The overloads live in
// fenra::codecs beside the kind, so the walk's unqualified calls find them by argument-dependent
// lookup. Included only by codec sources.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/value_source.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/kinded.hpp"

namespace fenra::codecs {

namespace kinded_detail {

namespace json = base::json;

// A refusal met while reading held members, raised again where the source stands.
inline json::ParseError relocated(json::Reader& reader, const ValueReadError& e) {
  // Kind and message are kept; the position is where the text reader has got to after the held
  // members, not where the offending member stood.
  return json::ParseError(e.kind(), e.message(), reader.line(), reader.column());
}
// A source that is itself a value tree has no line or column to add, so the refusal passes through
// unchanged.
inline ValueReadError relocated(detail::ValueSource&, const ValueReadError& e) { return e; }

// Calls fn(variant) for the variant named `word`; the unknown-variant refusal otherwise.
template <typename Src, typename K, typename Fn>
void with_word(Src& src, const K& kinded, std::string_view word, Fn&& fn) {
  constexpr std::size_t n = std::tuple_size_v<decltype(kinded.variants)>;
  // The flag makes the first match win and keeps fn from running twice. fn is compiled for every
  // variant type, so a body that fits only some of them needs `if constexpr`.
  bool found = false;
  std::apply(
      [&](const auto&... v) { ((!found && v.word == word ? (found = true, fn(v)) : void()), ...); },
      kinded.variants);
  if (found) return;
  // The accepted words are gathered only on failure, in table order, for the message.
  std::array<std::string_view, n> words{};
  detail::for_each_field(kinded.variants, [&](const auto& v, std::size_t i) { words[i] = v.word; });
  throw src.error(detail::unknown_variant(word, words));
}

// The number of members a variant carries.
template <typename V>
inline constexpr std::size_t field_count =
    std::remove_cvref_t<decltype(*std::declval<V>().content)>::size;

// Reads the variant's members from a held object or array, reporting refusals where `src` stands.
template <typename Src, typename R, typename V>
void read_held(Src& src, const json::Value& held, const V& variant, R& out) {
  // Reads into a separate record and moves over just the members of this variant's table: `out`
  // already holds its enumerator, and assigning the whole of `content` would overwrite it.
  detail::ValueSource inner(held);
  try {
    R content = detail::read_record(inner, *variant.content);
    detail::for_each_field(variant.content->fields, [&](const auto& field, std::size_t) {
      out.*field.member = std::move(content.*field.member);
    });
  } catch (const ValueReadError& e) {
    throw relocated(src, e);
  }
}

// The tag's value as a unit-variant enum: a string naming the variant, or an object whose one
// member is the variant's name (checked before its value is read) holding null.
template <typename Src, typename K>
std::string read_unit_enum_word(Src& src, const K& kinded) {
  const json::Token token = src.peek_value();
  if (token == json::Token::String) return std::string(src.read_string_view("variant identifier"));
  if (token != json::Token::Object) throw src.error("expected value");
  src.begin_object("unit variant");
  const auto key = src.next_key();
  if (!key) throw src.error("expected value");  // an empty object names no variant
  std::string word(*key);
  with_word(src, kinded, word, [](const auto&) {});
  if (!src.take_null()) throw src.invalid_type("unit");
  if constexpr (std::is_same_v<Src, json::Reader>) {
    // Only the closing brace may follow; a comma before a second member is refused where it
    // stands, not at whatever a further read would find after it.
    if (src.peek() == json::Token::End) throw src.error("EOF while parsing an object");
    const std::size_t line = src.line(), column = src.column();
    bool closed = false;
    // A malformed continuation makes next_key throw at its own position. That error is dropped and
    // `closed` stays false, so a second member and bad syntax give the same refusal at the saved
    // position.
    try {
      closed = !src.next_key();
    } catch (const json::ParseError&) {
    }
    if (!closed) throw json::ParseError(json::ParseError::Kind::ExpectedValue, "expected value", line, column);
  } else {
    // A value tree has no text position to preserve, so looking for a second key is enough.
    if (src.next_key()) throw src.error("expected value");
  }
  return word;
}

// Returns an owned string because callers read on while still using the word. With
// tag_is_unit_enum set, both "a" and {"a":null} give the word a; otherwise only the string is
// taken.
template <typename Src, typename K>
std::string read_tag_word(Src& src, const K& kinded) {
  if (kinded.tag_is_unit_enum) return read_unit_enum_word(src, kinded);
  return std::string(src.read_string_view("variant identifier"));
}

// Object members may come in any order, so all but the tag are buffered until the closing brace
// and read once the variant is known. The array form needs the word first: [word, m1, m2] hands
// [m1, m2] to the variant's table as an array. Members outside the variant keep their default
// values.
template <typename Src, typename R, typename E, typename... V>
R read_internal(Src& src, const Kinded<R, E, V...>& kinded) {
  const std::string expected = "internally tagged enum " + std::string(kinded.name);
  R out{};
  if (src.peek_value() == json::Token::Array) {
    src.begin_array(expected);
    // An empty array is reported as a missing tag, not as a wrong length.
    if (!src.next_element()) throw src.error("missing field `" + std::string(kinded.tag) + "`");
    std::string word = read_tag_word(src, kinded);
    json::Array rest;
    while (src.next_element()) rest.push_back(src.read_value());
    with_word(src, kinded, word, [&](const auto& variant) {
      out.*kinded.kind = variant.value;
      if (field_count<std::remove_cvref_t<decltype(variant)>> == 0) {
        // The count leaves out the tag: ["a", 1, 2] reports length 2. The variant's name is cut
        // after its last colon, so X::Y gives Y; without a colon rfind returns npos, npos + 1
        // wraps to 0 and the whole name stays.
        if (!rest.empty()) {
          throw src.error(
              "invalid length " + std::to_string(rest.size()) + ", expected unit variant " +
              std::string(kinded.name) + "::" +
              std::string(variant.content->name.substr(variant.content->name.rfind(':') + 1)));
        }
        return;
      }
      read_held(src, json::Value(std::move(rest)), variant, out);
    });
    return out;
  }
  src.begin_object(expected);
  std::optional<std::string> word;
  json::Object rest;
  while (auto key = src.next_key()) {
    if (*key == kinded.tag) {
      if (word) throw src.error("duplicate field `" + std::string(kinded.tag) + "`");
      word.emplace(read_tag_word(src, kinded));
      // An unknown word is refused where it was read, before later members.
      with_word(src, kinded, *word, [](const auto&) {});
      continue;
    }
    std::string name(*key);  // the view dies with the next read
    rest.push_back(std::move(name), src.read_value());
  }
  if (!word) throw src.error("missing field `" + std::string(kinded.tag) + "`");
  with_word(src, kinded, *word, [&](const auto& variant) {
    out.*kinded.kind = variant.value;
    // More lenient than the array form, which refuses extra elements for a variant without fields.
    if (field_count<std::remove_cvref_t<decltype(variant)>> == 0)
      return;  // the other members are not looked at
    read_held(src, json::Value(std::move(rest)), variant, out);
  });
  return out;
}

// The variant's content where `src` stands: null for a variant without a field, else its field.
template <typename Src, typename R, typename E, typename... V, typename Variant>
void read_adjacent_content(Src& src, const Kinded<R, E, V...>& kinded, const Variant& variant,
                           R& out) {
  // std::get<0> does not compile on an empty tuple, so the fieldless case is split off at compile
  // time.
  if constexpr (field_count<Variant> == 0) {
    if (!src.take_null()) {
      const std::string_view name = variant.content->name;
      throw src.invalid_type("unit variant " + std::string(kinded.name) +
                             "::" + std::string(name.substr(name.rfind(':') + 1)));
    }
  } else {
    detail::read_field(src, std::get<0>(variant.content->fields), out);
  }
}

// Reads content straight from `src` when the tag came first; otherwise keeps it until the tag
// tells which field it belongs to. Either way the enumerator is set before the content is read.
template <typename Src, typename R, typename E, typename... V>
R read_adjacent(Src& src, const Kinded<R, E, V...>& kinded) {
  const std::string expected = "adjacently tagged enum " + std::string(kinded.name);
  R out{};
  const json::Token token = src.peek_value();
  if (token == json::Token::Array) {
    // [word, content]: the word as a string only, exactly two elements.
    src.begin_array(expected);
    if (!src.next_element()) throw src.error("invalid length 0, expected " + expected);
    const std::string word(src.read_string_view("variant identifier"));
    with_word(src, kinded, word, [&](const auto& variant) {
      out.*kinded.kind = variant.value;
      // Even a variant without a field needs its second element here: ["a", null] passes, while
      // ["a"] is refused with length 1. The object form lets the content be left out.
      if (!src.next_element()) throw src.error("invalid length 1, expected " + expected);
      read_adjacent_content(src, kinded, variant, out);
    });
    detail::end_record_array(src, expected);
    return out;
  }
  if (token != json::Token::Object) throw src.invalid_type(expected);
  src.begin_object(expected);
  std::optional<std::string> word;
  std::optional<json::Value> held;  // content met before the tag
  // Kept apart from `held`, which stays empty when the tag came first and is reset once used, so a
  // repeated content member is caught in both cases.
  bool content_seen = false;
  // `from` is generic because the content comes either from `src` or from a ValueSource over the
  // held tree.
  const auto read_content_for = [&](auto& from, const std::string& w) {
    with_word(src, kinded, w, [&](const auto& variant) {
      out.*kinded.kind = variant.value;
      read_adjacent_content(from, kinded, variant, out);
    });
  };
  while (auto key = src.next_key()) {
    if (*key == kinded.tag) {
      if (word) throw src.error("duplicate field `" + std::string(kinded.tag) + "`");
      word.emplace(read_tag_word(src, kinded));
      // Refuses an unknown word at once, and fixes the enumerator even if no content follows.
      with_word(src, kinded, *word, [&](const auto& variant) { out.*kinded.kind = variant.value; });
      if (held) {
        detail::ValueSource inner(*held);
        try {
          read_content_for(inner, *word);
        } catch (const ValueReadError& e) {
          throw relocated(src, e);
        }
        held.reset();
      }
      continue;
    }
    if (*key == kinded.content) {
      if (content_seen) throw src.error("duplicate field `" + std::string(kinded.content) + "`");
      content_seen = true;
      if (word) {
        read_content_for(src, *word);
      } else {
        held.emplace(src.read_value());
      }
      continue;
    }
    src.skip_value();  // members of other names are skipped whatever they hold
  }
  if (!word) throw src.error("missing field `" + std::string(kinded.tag) + "`");
  // Absent content is an error just for variants with a field. An explicit null counts as present
  // and has already gone to the field's own reader.
  if (!content_seen) {
    with_word(src, kinded, *word, [&](const auto& variant) {
      if constexpr (field_count<std::remove_cvref_t<decltype(variant)>> != 0) {
        throw src.error("missing field `" + std::string(kinded.content) + "`");
      }
    });
  }
  return out;
}

// Accepts "word" for a variant without fields, and {"word": content} for any variant: null for no
// field, the bare field value for one, a record for several. The field count alone picks the
// shape, so adding a second field to a one-field variant changes its JSON.
template <typename Src, typename R, typename E, typename... V>
R read_external(Src& src, const Kinded<R, E, V...>& kinded) {
  const std::string expected = "enum " + std::string(kinded.name);
  R out{};
  const json::Token token = src.peek_value();
  if (token == json::Token::String) {
    std::string word(src.read_string_view("variant identifier"));
    with_word(src, kinded, word, [&](const auto& variant) {
      constexpr std::size_t n = field_count<std::remove_cvref_t<decltype(variant)>>;
      if constexpr (n != 0) {
        throw src.error(std::string("invalid type: unit variant, expected ") +
                        (n == 1 ? "newtype variant" : "struct variant"));
      }
      out.*kinded.kind = variant.value;
    });
    return out;
  }
  if (token != json::Token::Object) throw src.invalid_type(expected);
  src.begin_object(expected);
  auto key = src.next_key();
  if (!key) throw src.error("invalid length 0, expected map with a single key");
  std::string word(*key);
  with_word(src, kinded, word, [&](const auto& variant) {
    out.*kinded.kind = variant.value;
    constexpr std::size_t n = field_count<std::remove_cvref_t<decltype(variant)>>;
    if constexpr (n == 0) {
      if (!src.take_null()) throw src.invalid_type("unit variant");
    } else if constexpr (n == 1) {
      detail::read_field(src, std::get<0>(variant.content->fields), out);
    } else {
      // read_record returns a fresh record, so members are moved one by one to leave the
      // enumerator set above in place.
      R content = detail::read_record(src, *variant.content);
      detail::for_each_field(variant.content->fields, [&](const auto& field, std::size_t) {
        out.*field.member = std::move(content.*field.member);
      });
    }
  });
  // This read also steps over the closing brace, so good input needs it too. However many extra
  // members follow, the message says length 2.
  if (src.next_key()) throw src.error("invalid length 2, expected map with a single key");
  return out;
}

// Calls fn(variant) for the variant of `value`; nothing when its enumerator has no variant.
template <typename R, typename K, typename Fn>
void with_value(const K& kinded, const R& value, Fn&& fn) {
  // An enumerator that no variant lists leaves the caller's output untouched, so a new enumerator
  // needs a variant entry before it can be written.
  bool found = false;
  std::apply(
      [&](const auto&... v) {
        ((!found && v.value == value.*kinded.kind ? (found = true, fn(v)) : void()), ...);
      },
      kinded.variants);
}

}  // namespace kinded_detail

// Any form other than adjacent and internal is taken as external.
template <typename Src, typename R, typename E, typename... V>
R read_kind(Src& src, const Kinded<R, E, V...>& kinded) {
  if (kinded.form == EnumForm::adjacent) return kinded_detail::read_adjacent(src, kinded);
  return kinded.form == EnumForm::internal ? kinded_detail::read_internal(src, kinded)
                                           : kinded_detail::read_external(src, kinded);
}

// Writes the tag first and as a plain string, even where tag_is_unit_enum lets the reader take an
// object as well.
template <typename R, typename E, typename... V>
void write_kind(std::string& out, const Kinded<R, E, V...>& kinded, const R& value) {
  kinded_detail::with_value(kinded, value, [&](const auto& variant) {
    constexpr std::size_t n = kinded_detail::field_count<std::remove_cvref_t<decltype(variant)>>;
    if (kinded.form == EnumForm::adjacent) {
      out.push_back('{');
      base::json::write_string(kinded.tag, out);
      out.push_back(':');
      base::json::write_string(variant.word, out);
      // A variant without a field writes the tag alone, which read_adjacent accepts without
      // content.
      if constexpr (n != 0) {
        const auto& field = std::get<0>(variant.content->fields);
        out.push_back(',');
        base::json::write_string(kinded.content, out);
        out.push_back(':');
        detail::write_kind(out, field.kind, value.*field.member);
      }
      out.push_back('}');
      return;
    }
    if (kinded.form == EnumForm::internal) {
      out.push_back('{');
      base::json::write_string(kinded.tag, out);
      out.push_back(':');
      base::json::write_string(variant.word, out);
      if constexpr (n != 0) {
        // write_record gives a complete object, so its braces are cut off to splice the members in
        // after the tag. {"x":1} is 7 characters: 5 are taken from index 1, giving "x":1. An empty
        // {} has size 2 and must add no comma, or the result would not be valid JSON.
        std::string members;
        detail::write_record(*variant.content, value, members);
        if (members.size() > 2) {  // the members inside the braces follow the tag
          out.push_back(',');
          out.append(members, 1, members.size() - 2);
        }
      }
      out.push_back('}');
      return;
    }
    if constexpr (n == 0) {
      base::json::write_string(variant.word, out);
    } else {
      out.push_back('{');
      base::json::write_string(variant.word, out);
      out.push_back(':');
      // One field goes bare under the word and several become a nested object, mirroring
      // read_external.
      if constexpr (n == 1) {
        const auto& field = std::get<0>(variant.content->fields);
        detail::write_kind(out, field.kind, value.*field.member);
      } else {
        detail::write_record(*variant.content, value, out);
      }
      out.push_back('}');
    }
  });
}

// Builds the same shapes as write_kind, but as a tree. Member order can differ: write_kind puts
// the tag first, while here order_keys arranges the members afterwards.
template <typename R, typename E, typename... V>
base::json::Value kind_value(const Kinded<R, E, V...>& kinded, const R& value) {
  namespace json = base::json;
  json::Value result;
  kinded_detail::with_value(kinded, value, [&](const auto& variant) {
    constexpr std::size_t n = kinded_detail::field_count<std::remove_cvref_t<decltype(variant)>>;
    if (kinded.form == EnumForm::adjacent) {
      json::Object object;
      object.push_back(std::string(kinded.tag), json::Value(variant.word));
      if constexpr (n != 0) {
        const auto& field = std::get<0>(variant.content->fields);
        object.push_back(std::string(kinded.content),
                         detail::kind_value(field.kind, value.*field.member));
      }
      result = json::Value(std::move(object));
      detail::order_keys(result);
      return;
    }
    if (kinded.form == EnumForm::internal) {
      json::Value members = detail::record_value(*variant.content, value);
      // The tag joins the variant's own members in one object, which is why the ordering has to
      // come after this step.
      members.as_object().set(std::string(kinded.tag), json::Value(variant.word));
      detail::order_keys(members);
      result = std::move(members);
      return;
    }
    if constexpr (n == 0) {
      result = json::Value(variant.word);
    } else {
      json::Object object;
      if constexpr (n == 1) {
        const auto& field = std::get<0>(variant.content->fields);
        object.push_back(std::string(variant.word),
                         detail::kind_value(field.kind, value.*field.member));
      } else {
        object.push_back(std::string(variant.word), detail::record_value(*variant.content, value));
      }
      result = json::Value(std::move(object));
    }
  });
  return result;
}

}  // namespace fenra::codecs
