/*
 * Converts records to and from JSON by walking a table of field descriptors. Reading enters at
 * read_document or read_tree; read_record picks the object or array form from the next token, and
 * read_field hands each member to the read_kind overload its kind type selects, with nested
 * records leading back into read_record. Writing goes through for_each_written, which decides what
 * members appear, then to write_kind for text or kind_value for trees. Text keeps declaration
 * order while trees are sorted by key. The source is a forward cursor shared by the whole read, so
 * a key must be used up before its value is read.
 */
#pragma once

// The one record reader and the two record writers, generic over a record's field table
// (codec.hpp). Included only by codec sources: every record's read and write functions are
// instantiated once, in its own source file.
//
// The reader is generic over its source: json::Reader (text and bytes, positions and nesting
// budget included) or ValueSource (a parsed value). Both offer the same calls; where the two
// differ in a text (a record array with too many elements), an overload of end_record_array
// decides.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/float_text.hpp"
#include "fenra/codecs/detail/value_source.hpp"

namespace fenra::codecs::detail {

namespace json = base::json;

// ---- texts ----

std::string struct_expected(std::string_view name);  // "struct <name>"
std::string struct_length_expected(std::string_view name, std::size_t fields);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);

// Orders every object of a free value by key, a repeated key keeping its last value.
void order_keys(json::Value& value);
json::Value ordered_copy(const json::Value& value);

inline void end_record_array(json::Reader& reader, std::string_view /*expected_length*/) {
  reader.end_array();  // a further element: "trailing characters"
}
inline void end_record_array(ValueSource& source, std::string_view expected_length) {
  source.end_record_array(expected_length);
}

// The comma fold runs left to right, so index is the field's place in the declaration. A return
// inside fn ends only that field's call, never the walk, which is why callers that want to stop
// early keep a flag and test it on entry.
template <typename Tuple, typename Fn>
constexpr void for_each_field(const Tuple& fields, Fn&& fn) {
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        (fn(field, index++), ...);
      },
      fields);
}

// Declared ahead because the Nested overloads below call these, while their definitions in turn go
// through the read, write and value overloads.
template <typename Src, typename Table>
typename Table::record_type read_record(Src& src, const Table& table);
template <typename Table>
void write_record(const Table& table, const typename Table::record_type& record, std::string& out);
template <typename Table>
json::Value record_value(const Table& table, const typename Table::record_type& record);

// ---- reading values by kind ----

template <typename Src>
std::string read_kind(Src& src, Text) {
  return std::string(src.read_string_view("a string"));
}
template <typename Src>
bool read_kind(Src& src, Boolean) {
  return src.read_bool("a boolean");
}
template <typename Src, typename Int>
Int read_kind(Src& src, Integer<Int>) {
  return src.template read_integer<Int>();
}
template <typename Src>
double read_kind(Src& src, Float) {
  return src.read_f64("f64");
}
template <typename Src>
base::Instant read_kind(Src& src, Timestamp) {
  std::string_view text = src.read_string_view("an RFC 3339 formatted date and time string");
  try {
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError& e) {
    // Rethrown as the source's own error, so a bad timestamp fails with the same kind of exception
    // as any other bad value from that source.
    throw src.error(e.what());
  }
}
template <typename Src>
json::Value read_kind(Src& src, FreeValue) {
  json::Value value = src.read_value();
  // Makes the stored value independent of the order it arrived in: {"b":1,"a":2,"b":3} becomes
  // {"a":2,"b":3}.
  order_keys(value);
  return value;
}
template <typename Src, typename Table>
typename Table::record_type read_kind(Src& src, Nested<Table> kind) {
  return read_record(src, *kind.table);
}
template <typename Src, typename Elem>
auto read_kind(Src& src, ListOf<Elem> kind) {
  // The element type is taken from the read_kind overload for elem. The call inside decltype is
  // never evaluated, so nothing is read here.
  std::vector<decltype(read_kind(src, kind.elem))> out;
  src.begin_array("a sequence");
  while (src.next_element()) out.push_back(read_kind(src, kind.elem));
  return out;
}
// Byte lists read from text take the reader's one-pass form when they are written compactly.
template <typename Src>
std::vector<std::uint8_t> read_kind(Src& src, ListOf<Integer<std::uint8_t>> kind) {
  std::vector<std::uint8_t> out;
  // A ValueSource has no such method, so the branch must be discarded at compile time. Falling
  // through after a false return relies on the reader still standing before the array and on out
  // still being empty, since the loop below starts over and appends.
  if constexpr (std::is_base_of_v<json::Reader, Src>) {
    if (src.try_read_byte_array(out)) return out;
  }
  src.begin_array("a sequence");
  while (src.next_element()) out.push_back(read_kind(src, kind.elem));
  return out;
}

template <typename E>
constexpr auto words_of() {
  std::array<std::string_view, enum_words<E>.words.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = enum_words<E>.words[i].word;
  return out;
}

// Matches the word exactly, case included, against the enum's table. The failure text lists the
// words in table order.
template <typename Src, typename E>
E lookup_word(Src& src, std::string_view word) {
  for (const auto& w : enum_words<E>.words)
    if (w.word == word) return w.value;
  static constexpr auto kWords = words_of<E>();
  throw src.error(unknown_variant(word, kWords));
}

// The form decides what is accepted. Internal takes an object whose tag member holds the word;
// external takes the bare word or {"word":null}; any other form takes the bare word only.
template <typename Src, typename E>
E read_kind(Src& src, Word<E>) {
  constexpr const auto& table = enum_words<E>;
  const std::string_view variant = "variant identifier";
  if (table.form == EnumForm::internal) {
    std::string expected = "internally tagged enum " + std::string(table.name);
    src.begin_object(expected);
    std::optional<E> value;
    // Runs to the end of the object even after the tag is found, both to consume the object and to
    // catch a second tag. Other members are skipped, so the tag may stand anywhere.
    while (auto key = src.next_key()) {
      if (*key != table.tag) {
        src.skip_value();
        continue;
      }
      // Checked before the second value is read, so a repeated tag is reported as a duplicate even
      // if its value is not a known word.
      if (value) throw src.error("duplicate field `" + std::string(table.tag) + "`");
      value = lookup_word<Src, E>(src, src.read_string_view(variant));
    }
    if (!value) throw src.error("missing field `" + std::string(table.tag) + "`");
    return *value;
  }
  std::string expected = "enum " + std::string(table.name);
  if (table.form == EnumForm::external && src.peek_value() == json::Token::Object) {
    src.begin_object(expected);
    auto key = src.next_key();
    if (!key) throw src.error("invalid length 0, expected map with a single key");
    // The word is judged before its payload, so an unknown name with a wrong payload fails as an
    // unknown variant.
    E value = lookup_word<Src, E>(src, *key);
    if (!src.take_null()) throw src.invalid_type("unit variant");
    // This call is needed on success too, as it moves the cursor past the object's end. The length
    // says 2 however many members follow, because reading stops at the first extra one.
    if (src.next_key()) throw src.error("invalid length 2, expected map with a single key");
    return value;
  }
  // Peeking first lets a wrong type be refused with the enum's name as the expectation, instead of
  // the "variant identifier" passed to the string read.
  if (src.peek_value() != json::Token::String) throw src.invalid_type(expected);
  return lookup_word<Src, E>(src, src.read_string_view(variant));
}

// Read into a std::map: a repeated key keeps its last value.
template <typename Src, typename Elem>
auto read_kind(Src& src, MapOf<Elem> kind) {
  std::map<std::string, decltype(read_kind(src, kind.elem))> out;
  src.begin_object("a map");
  while (auto key = src.next_key()) {
    std::string k(*key);  // the view dies with the next read
    out.insert_or_assign(std::move(k), read_kind(src, kind.elem));
  }
  return out;
}

// ---- reading records ----

template <typename Src, typename F>
void read_field(Src& src, const F& field, typename F::record_type& record) {
  auto& member = record.*field.member;
  // Only an optional member treats null as absence. For any other member the null goes to
  // read_kind, which leaves it to the kind to accept, as a free value does, or refuse.
  if constexpr (IsOptional<typename F::member_type>::value) {
    if (src.take_null()) {  // consumes the null
      member.reset();
    } else {
      member.emplace(read_kind(src, field.kind));
    }
  } else {
    member = read_kind(src, field.kind);
  }
}

// Finds the first field at or after from that an array may not leave out. A field can be optional
// in an object yet required here through its required_in_array flag. The found test keeps later
// fields from overwriting first.
template <typename Table>
bool required_in_array(const Table& table, std::size_t from, std::size_t& first) {
  bool found = false;
  for_each_field(table.fields, [&](const auto& field, std::size_t i) {
    if (found || i < from) return;
    if (field.read == Read::required || field.required_in_array) {
      found = true;
      first = i;
    }
  });
  return found;
}

template <typename Src, typename Table>
typename Table::record_type read_object_form(Src& src, const Table& table) {
  constexpr std::size_t kFields = Table::size;
  // Value-initialized, so a field that is not given and not required keeps its default.
  typename Table::record_type record{};
  std::array<bool, kFields> seen{};
  src.begin_object({});  // the kind was peeked
  while (auto key = src.next_key()) {
    // Valid indexes stop at kFields - 1, so kFields itself stands for "no field has this key".
    std::size_t index = kFields;
    for_each_field(table.fields, [&](const auto& field, std::size_t i) {
      if (index == kFields && field.key == *key) index = i;
    });
    if (index == kFields) {
      src.skip_value();  // unknown members are skipped whatever they hold
      continue;
    }
    // Tested before the value is read, while the key view still holds. Only declared fields are
    // checked; unknown members may repeat.
    if (seen[index]) throw src.error("duplicate field `" + std::string(*key) + "`");
    seen[index] = true;
    // Each field has its own type, so a run-time index cannot select one directly; the table is
    // walked again and only the matching field reads.
    for_each_field(table.fields, [&](const auto& field, std::size_t i) {
      if (i == index) read_field(src, field, record);
    });
  }
  // Settled in declaration order: the first required field not given is the one reported.
  for_each_field(table.fields, [&](const auto& field, std::size_t i) {
    // Tests whether the key was given, not what it held: a required field with an optional member
    // accepts an explicit null but not a missing key.
    if (!seen[i] && field.read == Read::required)
      throw src.error("missing field `" + std::string(field.key) + "`");
  });
  return record;
}

// Elements fill the fields by position, and a short array is accepted if no remaining field is
// required. With fields a, b, c where only a and c are required, [1] ends at index 1, the search
// from there stops at c, and the error reads "invalid length 2": the index of the missing field,
// not the number of elements.
template <typename Src, typename Table>
typename Table::record_type read_array_form(Src& src, const Table& table) {
  typename Table::record_type record{};
  src.begin_array({});  // the kind was peeked
  bool ended = false;
  for_each_field(table.fields, [&](const auto& field, std::size_t i) {
    if (ended) return;
    if (src.next_element()) {
      read_field(src, field, record);
      return;
    }
    // The false return has already closed this array, so next_element must not be called for it
    // again.
    ended = true;
    std::size_t first = 0;
    if (required_in_array(table, i, first)) {
      throw src.error("invalid length " + std::to_string(first) + ", expected " +
                      struct_length_expected(table.name, Table::size));
    }
  });
  // Reached with ended false only when every field took an element; the array is then still open
  // and has to be closed here.
  if (!ended) end_record_array(src, struct_length_expected(table.name, Table::size));
  return record;
}

template <typename Src, typename Table>
typename Table::record_type read_record(Src& src, const Table& table) {
  // Peeking consumes nothing, so the chosen form still opens the container itself.
  switch (src.peek_value()) {
    case json::Token::Object:
      return read_object_form(src, table);
    case json::Token::Array:
      return read_array_form(src, table);
    default:
      throw src.invalid_type(struct_expected(table.name));
  }
}

// ---- writing values by kind ----

inline void write_kind(std::string& out, Text, const std::string& v) { json::write_string(v, out); }
inline void write_kind(std::string& out, Boolean, bool v) { out += v ? "true" : "false"; }
template <typename Int>
void write_kind(std::string& out, Integer<Int>, Int v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so the conversion cannot run out of room and its error code is not examined.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}
inline void write_kind(std::string& out, Float, double v) { append_float_text(v, out); }
inline void write_kind(std::string& out, Timestamp, const base::Instant& v) {
  json::write_string(base::format_rfc3339(v), out);
}
inline void write_kind(std::string& out, FreeValue, const json::Value& v) {
  json::write_compact_sorted(v, out);
}
template <typename Table>
void write_kind(std::string& out, Nested<Table> kind, const typename Table::record_type& v) {
  write_record(*kind.table, v, out);
}
template <typename Elem, typename List>
void write_kind(std::string& out, ListOf<Elem> kind, const List& v) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : v) {
    // The separator goes before every element but the first, so an empty list comes out as [].
    if (!first) out.push_back(',');
    first = false;
    write_kind(out, kind.elem, e);
  }
  out.push_back(']');
}
template <typename Elem, typename Map>
void write_kind(std::string& out, MapOf<Elem> kind, const Map& v) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(k, out);
    out.push_back(':');
    write_kind(out, kind.elem, e);
  }
  out.push_back('}');
}
template <typename E>
std::string_view word_of(E v) {
  for (const auto& w : enum_words<E>.words)
    if (w.value == v) return w.word;
  return {};  // not a declared enumerator: no word to give
}
// Only the internal form is wrapped in an object. The {"word":null} spelling that the reader
// accepts for external enums is never written.
template <typename E>
void write_kind(std::string& out, Word<E>, E v) {
  constexpr const auto& table = enum_words<E>;
  if (table.form == EnumForm::internal) {
    out.push_back('{');
    json::write_string(table.tag, out);
    out.push_back(':');
    json::write_string(word_of(v), out);
    out.push_back('}');
    return;
  }
  json::write_string(word_of(v), out);
}

inline json::Value kind_value(Text, const std::string& v) { return json::Value(v); }
inline json::Value kind_value(Boolean, bool v) { return json::Value(v); }
template <typename Int>
json::Value kind_value(Integer<Int>, Int v) {
  // Signedness is kept while widening: passing 18446744073709551615 through a signed 64-bit
  // integer would turn it into -1.
  if constexpr (std::is_signed_v<Int>) {
    return json::Value(static_cast<std::int64_t>(v));
  } else {
    return json::Value(static_cast<std::uint64_t>(v));
  }
}
// The same digits the text writer writes (an integral value keeps ".0"), so that a record's value
// tree, and every row hash made from it, carries the number the record's text carries.
inline json::Value kind_value(Float, double v) {
  // JSON has no number for infinities or NaN, so they become null.
  if (!std::isfinite(v)) return json::Value(nullptr);
  std::string text;
  append_float_text(v, text);
  return json::Value(json::Number{std::move(text)});
}
inline json::Value kind_value(Timestamp, const base::Instant& v) {
  return json::Value(base::format_rfc3339(v));
}
inline json::Value kind_value(FreeValue, const json::Value& v) { return ordered_copy(v); }
template <typename Table>
json::Value kind_value(Nested<Table> kind, const typename Table::record_type& v) {
  return record_value(*kind.table, v);
}
template <typename Elem, typename List>
json::Value kind_value(ListOf<Elem> kind, const List& v) {
  json::Array out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(kind_value(kind.elem, e));
  return json::Value(std::move(out));
}
template <typename Elem, typename Map>
json::Value kind_value(MapOf<Elem> kind, const Map& v) {
  std::vector<json::Object::Member> members;
  for (const auto& [k, e] : v) members.emplace_back(k, kind_value(kind.elem, e));
  // Map may be any container of key and value pairs, so its order is not relied on. The stable
  // sort keeps equal keys in the order they were iterated.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  out.reserve(members.size());
  for (auto& m : members) out.push_back(std::move(m.first), std::move(m.second));
  return json::Value(std::move(out));
}
template <typename E>
json::Value kind_value(Word<E>, E v) {
  constexpr const auto& table = enum_words<E>;
  if (table.form == EnumForm::internal) {
    json::Object out;
    out.push_back(std::string(table.tag), json::Value(word_of(v)));
    return json::Value(std::move(out));
  }
  return json::Value(word_of(v));
}

// Decided by type: strings, lists and maps are asked for empty(), while numbers and booleans never
// count as empty. A 0 or false is therefore still written under omit_when_none.
template <typename K, typename V>
bool kind_empty(K, const V& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// ---- writing records ----

// Calls fn(key, value) for each member the record writes, in declaration order; value is null
// for an optional written as null when none.
template <typename Table, typename Fn>
void for_each_written(const Table& table, const typename Table::record_type& record, Fn&& fn) {
  for_each_field(table.fields, [&](const auto& field, std::size_t) {
    const auto& member = record.*field.member;
    if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      if (member) {
        fn(field.key, field.kind, &*member);
      } else if (field.write == Write::null_when_none) {
        // The null is given the member's own pointer type, so that fn is instantiated with the
        // same type in both branches and its *value compiles.
        fn(field.key, field.kind, static_cast<decltype(&*member)>(nullptr));
      }
    } else {
      if (field.write == Write::omit_when_none && kind_empty(field.kind, member)) return;
      fn(field.key, field.kind, &member);
    }
  });
}

template <typename Table>
void write_record(const Table& table, const typename Table::record_type& record, std::string& out) {
  out.push_back('{');
  bool first = true;
  for_each_written(table, record, [&](std::string_view key, const auto& kind, const auto* value) {
    // Tracked by flag rather than field index because members can be omitted: if the first of two
    // fields is left out, the second must not begin with a comma.
    if (!first) out.push_back(',');
    first = false;
    json::write_string(key, out);
    out.push_back(':');
    if (value == nullptr) {
      out += "null";
    } else {
      write_kind(out, kind, *value);
    }
  });
  out.push_back('}');
}

// The members of a value tree come in key order, so its text lists them so too.
template <typename Table>
json::Value record_value(const Table& table, const typename Table::record_type& record) {
  std::vector<json::Object::Member> members;
  // An upper bound, since omitted members add nothing.
  members.reserve(Table::size);
  for_each_written(table, record, [&](std::string_view key, const auto& kind, const auto* value) {
    members.emplace_back(std::string(key),
                         value == nullptr ? json::Value(nullptr) : kind_value(kind, *value));
  });
  // This sort does not fix the order of equal keys, so the result is settled only if a table's
  // keys are distinct.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  out.reserve(members.size());
  for (auto& m : members) out.push_back(std::move(m.first), std::move(m.second));
  return json::Value(std::move(out));
}

// ---- whole documents ----

template <typename Table>
typename Table::record_type read_document(std::string_view text, const Table& table,
                                          bool check_utf8) {
  json::Reader reader(text, json::ReaderOptions{.check_utf8 = check_utf8});
  auto record = read_record(reader, table);
  // Without this, content after the record would go unnoticed, because read_record stops at the
  // end of its own value.
  reader.finish();
  return record;
}

// A parsed value is a single value by construction, so no finishing step follows. The source only
// borrows value, for the length of this call.
template <typename Table>
typename Table::record_type read_tree(const json::Value& value, const Table& table) {
  ValueSource source(value);
  return read_record(source, table);
}

}  // namespace fenra::codecs::detail
