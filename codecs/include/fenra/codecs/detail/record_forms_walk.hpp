#pragma once

// Readers and writers of the value kinds of record_forms.hpp, on top of the table walk of
// walk.hpp. Included only by codec sources.
//
// The overloads live in fenra::codecs, beside the kind types, so that the walk's unqualified
// read_kind / write_kind / kind_value / kind_empty calls find them by argument-dependent lookup.
// Calls from here to the walk's own kinds go through a block-scope using-declaration, which
// keeps that lookup open for kinds nested in these.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/value_source.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/record_forms.hpp"

namespace fenra::codecs {

namespace forms {

// "unknown field `k`, expected one of `a`, `b`, ..." (with "expected `a`" for one name,
// "expected `a` or `b`" for two and "there are no fields" for none).
inline std::string unknown_field(std::string_view key, const std::vector<std::string_view>& names) {
  std::string out = "unknown field `";
  out += key;
  out += "`, ";
  if (names.empty()) return out + "there are no fields";
  out += "expected ";
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += names.size() == 2 ? " or " : ", ";
    out.push_back('`');
    out += names[i];
    out.push_back('`');
  }
  return out;
}

template <typename Table>
std::vector<std::string_view> field_keys(const Table& table) {
  std::vector<std::string_view> keys;
  keys.reserve(Table::size);
  detail::for_each_field(table.fields,
                         [&](const auto& field, std::size_t) { keys.push_back(field.key); });
  return keys;
}

template <typename Table>
bool is_field_key(const Table& table, std::string_view key) {
  bool found = false;
  detail::for_each_field(
      table.fields, [&](const auto& field, std::size_t) { found = found || field.key == key; });
  return found;
}

// The members of an object already entered, up to and including its closing brace. Named
// members follow the walk's rules (repeats refused, first missing required one reported at the
// brace); every other member goes to on_unknown(key, record), which must read or skip its value
// or throw.
template <typename Src, typename Table, typename OnUnknown>
typename Table::record_type read_members(Src& src, const Table& table, OnUnknown&& on_unknown) {
  constexpr std::size_t kFields = Table::size;
  typename Table::record_type record{};
  std::array<bool, kFields> seen{};
  while (auto key = src.next_key()) {
    std::size_t index = kFields;
    detail::for_each_field(table.fields, [&](const auto& field, std::size_t i) {
      if (index == kFields && field.key == *key) index = i;
    });
    if (index == kFields) {
      on_unknown(*key, record);
      continue;
    }
    if (seen[index]) throw src.error("duplicate field `" + std::string(*key) + "`");
    seen[index] = true;
    detail::for_each_field(table.fields, [&](const auto& field, std::size_t i) {
      if (i == index) detail::read_field(src, field, record);
    });
  }
  detail::for_each_field(table.fields, [&](const auto& field, std::size_t i) {
    if (!seen[i] && field.read == Read::required)
      throw src.error("missing field `" + std::string(field.key) + "`");
  });
  return record;
}

}  // namespace forms

// ---- NumberText ----

template <typename Src>
base::json::Number read_kind(Src& src, NumberText) {
  constexpr std::string_view kExpected = "a JSON number";
  if constexpr (std::is_same_v<Src, base::json::Reader>) {
    return base::json::Number{std::string(src.read_number_text(kExpected))};
  } else {
    if (src.peek_value() != base::json::Token::Number) throw src.invalid_type(kExpected);
    return src.read_value().as_number();
  }
}
inline void write_kind(std::string& out, NumberText, const base::json::Number& v) { out += v.text; }
inline base::json::Value kind_value(NumberText, const base::json::Number& v) {
  return base::json::Value(v);
}

// ---- DefaultText ----

template <typename Src>
std::string read_kind(Src& src, DefaultText) {
  using detail::read_kind;
  return read_kind(src, Text{});
}
inline void write_kind(std::string& out, DefaultText, const std::string& v) {
  base::json::write_string(v, out);
}
inline base::json::Value kind_value(DefaultText, const std::string& v) {
  return base::json::Value(v);
}

// ---- Either ----

template <typename Src, typename A, typename B>
auto read_kind(Src& src, Either<A, B> kind) {
  using detail::read_kind;
  using First = decltype(read_kind(std::declval<detail::ValueSource&>(), kind.first));
  using Second = decltype(read_kind(std::declval<detail::ValueSource&>(), kind.second));
  using Out = std::variant<First, Second>;
  // Buffered first (the text reader's nesting budget applies), then tried in order.
  const base::json::Value buffered = src.read_value();
  try {
    detail::ValueSource value(buffered);
    return Out(std::in_place_index<0>, read_kind(value, kind.first));
  } catch (const ValueReadError&) {
  }
  try {
    detail::ValueSource value(buffered);
    return Out(std::in_place_index<1>, read_kind(value, kind.second));
  } catch (const ValueReadError&) {
  }
  throw src.error("data did not match any variant of untagged enum " + std::string(kind.name));
}
template <typename A, typename B, typename V0, typename V1>
void write_kind(std::string& out, Either<A, B> kind, const std::variant<V0, V1>& v) {
  using detail::write_kind;
  if (v.index() == 0) {
    write_kind(out, kind.first, std::get<0>(v));
  } else {
    write_kind(out, kind.second, std::get<1>(v));
  }
}
template <typename A, typename B, typename V0, typename V1>
base::json::Value kind_value(Either<A, B> kind, const std::variant<V0, V1>& v) {
  using detail::kind_value;
  return v.index() == 0 ? kind_value(kind.first, std::get<0>(v))
                        : kind_value(kind.second, std::get<1>(v));
}

// ---- ClosedRecord ----

template <typename Src, typename Table>
typename Table::record_type read_kind(Src& src, ClosedRecord<Table> kind) {
  const Table& table = *kind.table;
  switch (src.peek_value()) {
    case base::json::Token::Object:
      break;
    case base::json::Token::Array:
      return detail::read_array_form(src, table);
    default:
      throw src.invalid_type(detail::struct_expected(table.name));
  }
  src.begin_object({});  // the kind was peeked
  return forms::read_members(src, table, [&](std::string_view key, auto&) {
    throw src.error(forms::unknown_field(key, forms::field_keys(table)));
  });
}
template <typename Table>
void write_kind(std::string& out, ClosedRecord<Table> kind, const typename Table::record_type& v) {
  detail::write_record(*kind.table, v, out);
}
template <typename Table>
base::json::Value kind_value(ClosedRecord<Table> kind, const typename Table::record_type& v) {
  return detail::record_value(*kind.table, v);
}

// ---- OpenRecord ----

template <typename Src, typename Table, typename Rest>
typename Table::record_type read_kind(Src& src, OpenRecord<Table, Rest> kind) {
  src.begin_object(detail::struct_expected(kind.table->name));  // no array form
  return forms::read_members(src, *kind.table, [&](std::string_view key, auto& record) {
    std::string name(key);  // the view dies with the next read
    using detail::read_kind;
    (record.*kind.rest).insert_or_assign(std::move(name), read_kind(src, FreeValue{}));
  });
}
// Named members as the table writes them, then the kept members, all in key order. A kept
// member under a named member's key is not written: the typed member is authoritative.
template <typename Table, typename Rest>
base::json::Value kind_value(OpenRecord<Table, Rest> kind, const typename Table::record_type& v) {
  base::json::Value named = detail::record_value(*kind.table, v);
  std::vector<base::json::Object::Member> members;
  for (auto& m : named.as_object()) members.push_back(std::move(m));
  for (const auto& [key, value] : v.*kind.rest) {
    if (!forms::is_field_key(*kind.table, key))
      members.emplace_back(key, detail::ordered_copy(value));
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  base::json::Object out;
  out.reserve(members.size());
  for (auto& m : members) out.push_back(std::move(m.first), std::move(m.second));
  return base::json::Value(std::move(out));
}

}  // namespace fenra::codecs
