#pragma once

// The row-hash preimage of a record written straight from its field table: the same bytes as
// the escaped canonical form of the record's value tree (record_value) after timestamp precision
// normalization, with the given top-level keys left out, but without building that tree. The
// hot fields (texts, timestamps, lists of them, free values) are written as they stand; any
// other kind goes through its value form, so every kind hashes as record_value would give it.
// Included only by codec sources.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs::detail {

namespace preimage {

// True when normalize_timestamp_precision could rewrite `text`: it holds a point with more than
// six characters after it. Every other string is left alone by the normalization.
inline bool may_normalize(std::string_view text) {
  const std::size_t point = text.find('.');
  return point != std::string_view::npos && text.size() - point > 7;
}

inline void write_string(std::string& out, std::string_view text) {
  if (!may_normalize(text)) {
    json::write_canonical_string(out, text);
    return;
  }
  json::Value value{std::string(text)};
  records::normalize_timestamp_precision(value);
  json::write_canonical_string(out, value.as_string());
}

// True when the tree can be written as it stands: no string the normalization could rewrite
// and no object with a repeated key (the value form keeps only a repeated key's last value).
inline bool writes_as_is(const json::Value& value) {
  if (value.is_string()) return !may_normalize(value.as_string());
  if (value.is_array()) {
    for (const json::Value& element : value.as_array())
      if (!writes_as_is(element)) return false;
    return true;
  }
  if (!value.is_object()) return true;
  const json::Object& object = value.as_object();
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& member : object) {
    if (!writes_as_is(member.second)) return false;
    keys.push_back(member.first);
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

inline void write_free_value(std::string& out, const json::Value& value) {
  if (writes_as_is(value)) {
    json::write_canonical_json(out, value);
    return;
  }
  json::Value copy = ordered_copy(value);
  records::normalize_timestamp_precision(copy);
  json::write_canonical_json(out, copy);
}

template <typename Kind, typename V>
void write_kind(std::string& out, const Kind& kind, const V& value) {
  if constexpr (std::is_same_v<Kind, Text> || std::is_same_v<Kind, DefaultText>) {
    write_string(out, value);
  } else if constexpr (std::is_same_v<Kind, Timestamp>) {
    write_string(out, base::format_rfc3339(value));
  } else if constexpr (std::is_same_v<Kind, FreeValue>) {
    write_free_value(out, value);
  } else if constexpr (requires { kind.elem; typename V::value_type; }) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      write_kind(out, kind.elem, element);
    }
    out.push_back(']');
  } else {
    // Whatever else a table holds hashes through its value form, exactly as the tree would.
    json::Value tree = kind_value(kind, value);
    records::normalize_timestamp_precision(tree);
    json::write_canonical_json(out, tree);
  }
}

}  // namespace preimage

// A member whose value's preimage text the caller already holds, written as given.
struct GivenMember {
  std::string_view key;
  std::string_view text;
};

// Appends the preimage of `record`: its written members in byte order of their keys, less the
// top-level keys in `leave_out`, plus `given` when there is one (its key among `leave_out`).
template <typename Table>
void write_row_preimage(const Table& table, const typename Table::record_type& record,
                        std::span<const std::string_view> leave_out, std::string& out,
                        const GivenMember* given = nullptr) {
  // Field keys of a table are distinct, so a sort by key alone gives the value tree's order.
  struct Entry {
    std::string_view key;
    bool given;  // written as `text`, else the range below in `values`
    std::string_view text;
    std::size_t begin;
    std::size_t end;
  };
  std::array<Entry, Table::size + 1> entries{};
  std::size_t count = 0;
  std::string values;
  values.reserve(out.capacity() > out.size() ? out.capacity() - out.size() : 256);
  for_each_written(table, record, [&](std::string_view key, const auto& kind, const auto* value) {
    if (std::find(leave_out.begin(), leave_out.end(), key) != leave_out.end()) return;
    const std::size_t begin = values.size();
    if (value == nullptr) {
      values += "null";
    } else {
      preimage::write_kind(values, kind, *value);
    }
    entries[count++] = Entry{key, false, {}, begin, values.size()};
  });
  if (given != nullptr) entries[count++] = Entry{given->key, true, given->text, 0, 0};
  std::sort(entries.begin(), entries.begin() + count,
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  out.push_back('{');
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back(',');
    json::write_canonical_string(out, entries[i].key);
    out.push_back(':');
    if (entries[i].given) {
      out.append(entries[i].text);
    } else {
      out.append(values, entries[i].begin, entries[i].end - entries[i].begin);
    }
  }
  out.push_back('}');
}

}  // namespace fenra::codecs::detail
