#pragma once

// Two reading forms beyond detail/walk.hpp, for codec sources only (this header pulls in the
// walk).
//
// Held content. An internally tagged union must see its tag before it knows how to read the
// other members, and the tag may come last; so the other members are held, then read as the
// variant's fields. hold_value() holds one value from the text reader as a tree that, unlike
// Reader::read_value, keeps a repeated key twice, so the later read still refuses it as a
// duplicate field. Errors of the later read have no position of their own; read_held() gives
// them the position where the text reader stands (just after the held object).
//
// CountedSource: a parsed-value source that tells how long a record's over-long array form is:
// "invalid length <n>, expected fewer elements in array" over a parsed tree, and
// "invalid length <n>, expected <k> elements in sequence" over held content.
//
// TaggedStruct: an internally tagged union of one struct variant. Object form: the tag member
// anywhere, checked as soon as it is met (a second one is a duplicate field), the other members
// held and read by the variant's table. Array form: the tag first, the variant's fields after.
// Any other value fails "invalid type: ..., expected internally tagged enum <Name>". Written with
// the tag first, then the variant's members.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/value_source.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

enum class OverlongText : std::uint8_t { fewer_elements_in_array, elements_in_sequence };

// Forwards to a ValueSource, counting the elements taken from each open array. Borrows the root.
class CountedSource {
 public:
  CountedSource(const base::json::Value& root, OverlongText text) : inner_(root), text_(text) {}

  base::json::Token peek_value() const { return inner_.peek_value(); }
  void begin_object(std::string_view expected = "a map") { inner_.begin_object(expected); }
  std::optional<std::string_view> next_key() { return inner_.next_key(); }
  void begin_array(std::string_view expected = "a sequence") {
    inner_.begin_array(expected);
    taken_.push_back(0);
  }
  bool next_element() {
    if (inner_.next_element()) {
      ++taken_.back();
      return true;
    }
    taken_.pop_back();
    return false;
  }
  std::string_view read_string_view(std::string_view expected = "a string") {
    return inner_.read_string_view(expected);
  }
  bool read_bool(std::string_view expected = "a boolean") { return inner_.read_bool(expected); }
  bool take_null() { return inner_.take_null(); }
  double read_f64(std::string_view expected = "f64") { return inner_.read_f64(expected); }
  template <typename Int>
  Int read_integer() {
    return inner_.template read_integer<Int>();
  }
  void skip_value() { inner_.skip_value(); }
  base::json::Value read_value() const { return inner_.read_value(); }
  [[nodiscard]] ValueReadError invalid_type(std::string_view expected) const {
    return inner_.invalid_type(expected);
  }
  [[nodiscard]] ValueReadError error(std::string text) const {
    return inner_.error(std::move(text));
  }

  // After a record's last field: the array must end here.
  void end_record_array();

 private:
  detail::ValueSource inner_;
  OverlongText text_;
  std::vector<std::size_t> taken_;
};

// Found by argument-dependent lookup from the walk's array form.
inline void end_record_array(CountedSource& source, std::string_view /*expected_length*/) {
  source.end_record_array();
}

// One value from where `reader` stands, a repeated key kept twice (see above).
base::json::Value hold_value(base::json::Reader& reader);

// Reads `held` by `table` as held content; from a text reader, an error is reported at the
// reader's position.
template <typename Table>
typename Table::record_type read_held(base::json::Reader& reader, const base::json::Value& held,
                                      const Table& table) {
  CountedSource source(held, OverlongText::elements_in_sequence);
  try {
    return detail::read_record(source, table);
  } catch (const ValueReadError& e) {
    throw base::json::ParseError(e.kind(), e.message(), reader.line(), reader.column());
  }
}
template <typename Table>
typename Table::record_type read_held(CountedSource& /*outer*/, const base::json::Value& held,
                                      const Table& table) {
  CountedSource source(held, OverlongText::elements_in_sequence);
  return detail::read_record(source, table);
}

// The variant's table names it "variant <Enum>::<Variant>", so that its texts read
// "struct variant <Enum>::<Variant> with <k> elements".
template <typename Table>
struct TaggedStruct {
  std::string_view name;  // the union's type name
  std::string_view tag;   // the member holding the variant's word
  std::string_view word;  // the one variant's word
  const Table* variant;
};

namespace detail {

template <typename Src, typename Table>
void check_tag(Src& src, const TaggedStruct<Table>& kind) {
  std::string_view word = src.read_string_view("variant identifier");
  if (word != kind.word) {
    const std::string_view words[] = {kind.word};
    throw src.error(unknown_variant(word, words));
  }
}

}  // namespace detail

template <typename Table>
typename Table::record_type read_kind(base::json::Reader& reader, TaggedStruct<Table> kind) {
  namespace json = base::json;
  const std::string expected = "internally tagged enum " + std::string(kind.name);
  switch (reader.peek_value()) {
    case json::Token::Object: {
      reader.begin_object(expected);
      bool tagged = false;
      json::Object held;
      while (auto key = reader.next_key()) {
        if (*key == kind.tag) {
          if (tagged) throw reader.error("duplicate field `" + std::string(kind.tag) + "`");
          detail::check_tag(reader, kind);
          tagged = true;
        } else {
          std::string name(*key);
          held.push_back(std::move(name), hold_value(reader));
        }
      }
      if (!tagged) throw reader.error("missing field `" + std::string(kind.tag) + "`");
      return read_held(reader, json::Value(std::move(held)), *kind.variant);
    }
    case json::Token::Array: {
      reader.begin_array(expected);
      if (!reader.next_element())
        throw reader.error("missing field `" + std::string(kind.tag) + "`");
      detail::check_tag(reader, kind);
      json::Array held;
      while (reader.next_element()) held.push_back(hold_value(reader));
      return read_held(reader, json::Value(std::move(held)), *kind.variant);
    }
    default:
      throw reader.invalid_type(expected);
  }
}

// Over a parsed tree the whole value is at hand: the members other than the tag are copied out
// and read as held content.
template <typename Table>
typename Table::record_type read_kind(CountedSource& src, TaggedStruct<Table> kind) {
  namespace json = base::json;
  const std::string expected = "internally tagged enum " + std::string(kind.name);
  const json::Value value = src.read_value();
  if (value.is_object()) {
    bool tagged = false;
    json::Object held;
    for (const auto& [key, member] : value.as_object()) {
      if (key == kind.tag) {
        if (tagged) throw src.error("duplicate field `" + std::string(kind.tag) + "`");
        detail::ValueSource tag(member);
        detail::check_tag(tag, kind);
        tagged = true;
      } else {
        held.push_back(key, member);
      }
    }
    if (!tagged) throw src.error("missing field `" + std::string(kind.tag) + "`");
    return read_held(src, json::Value(std::move(held)), *kind.variant);
  }
  if (value.is_array()) {
    const json::Array& elements = value.as_array();
    if (elements.empty()) throw src.error("missing field `" + std::string(kind.tag) + "`");
    detail::ValueSource tag(elements.front());
    detail::check_tag(tag, kind);
    json::Array held(elements.begin() + 1, elements.end());
    return read_held(src, json::Value(std::move(held)), *kind.variant);
  }
  throw src.invalid_type(expected);
}

template <typename Table>
void write_kind(std::string& out, TaggedStruct<Table> kind,
                const typename Table::record_type& value) {
  using detail::write_kind;  // the walk's kinds, beside those found by argument-dependent lookup
  out.push_back('{');
  base::json::write_string(kind.tag, out);
  out.push_back(':');
  base::json::write_string(kind.word, out);
  detail::for_each_written(*kind.variant, value,
                           [&](std::string_view key, const auto& field_kind, const auto* member) {
                             out.push_back(',');
                             base::json::write_string(key, out);
                             out.push_back(':');
                             if (member == nullptr) {
                               out += "null";
                             } else {
                               write_kind(out, field_kind, *member);
                             }
                           });
  out.push_back('}');
}

template <typename Table>
base::json::Value kind_value(TaggedStruct<Table> kind, const typename Table::record_type& value) {
  base::json::Value out = detail::record_value(*kind.variant, value);
  std::vector<base::json::Object::Member> members(out.as_object().begin(), out.as_object().end());
  members.emplace_back(std::string(kind.tag), base::json::Value(kind.word));
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  base::json::Object sorted;
  for (auto& m : members) sorted.push_back(std::move(m.first), std::move(m.second));
  return base::json::Value(std::move(sorted));
}

}  // namespace fenra::codecs
