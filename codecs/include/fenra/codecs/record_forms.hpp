#pragma once

// Value kinds beyond codec.hpp's, for records whose shape the plain table walk does not give:
//
//   NumberText         a JSON number kept as its exact decimal text (json::Number); a value that
//                      is bound by a signature must come back with the digits it went in with.
//   DefaultText        a string field with a default word: read as Text, and for a field marked
//                      omit-when-none, left out when it equals that word (byte for byte).
//   Either<A, B>       an untagged choice: the value is buffered and read as A, else as B, else
//                      fails "data did not match any variant of untagged enum <name>". The
//                      member is a std::variant<a, b> and is written in the form it holds.
//   ClosedRecord<T>    a nested record that refuses members its table does not name
//                      ("unknown field `k`, expected ..."), in object and array form alike.
//   OpenRecord<T, M>   a nested record in object form only whose unnamed members are kept, as
//                      free JSON values, in the string-keyed map at member M, and written back.
//
// Like codec.hpp this header is data only; the readers and writers of these kinds live in
// detail/record_forms_walk.hpp, which only codec sources include.

#include <map>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::codecs {

struct NumberText {};

struct DefaultText {
  std::string_view word;
};

// "Empty" for the omit-when-none rule means equal to the default word. Declared here, beside the
// kind, so that every source that sees a table using DefaultText also sees this overload: the
// walk's generic kind_empty would otherwise test the string for emptiness.
inline bool kind_empty(DefaultText kind, const std::string& v) { return v == kind.word; }

template <typename A, typename B>
struct Either {
  std::string_view name;  // the choice's type name, for the no-match text
  A first;
  B second;
};

template <typename Table>
struct ClosedRecord {
  const Table* table;
};

template <typename Table, typename Rest>
struct OpenRecord {
  const Table* table;
  Rest Table::record_type::*rest;
};

template <typename A, typename B>
constexpr Either<A, B> either(std::string_view name, A first, B second) {
  return {name, first, second};
}

template <typename Table>
constexpr ClosedRecord<Table> closed_record(const Table& table) {
  return {&table};
}

template <typename Table, typename Rest>
constexpr OpenRecord<Table, Rest> open_record(const Table& table, Rest Table::record_type::*rest) {
  static_assert(std::is_same_v<typename Rest::key_type, std::string> &&
                    std::is_same_v<typename Rest::mapped_type, base::json::Value>,
                "the rest member maps member names to free JSON values");
  return {&table, rest};
}

}  // namespace fenra::codecs
