#pragma once

// A nested record reached through its own read and write functions instead of through its
// table, for a record that nests itself (a table cannot name its own type). The walk calls the
// functions in place of reading a Nested table, so the rules, texts and the text reader's
// nesting budget are those of any nested record; the budget is what stops over-deep input
// before the stack does.
//
//   defaulted_omitted("lineage", &SignedCommunity::lineage,
//                     list_of(Recursive<SignedCommunity>{&read_signed_community,
//                                                       &detail::read_signed_community,
//                                                       &write_signed_community,
//                                                       &signed_community_value}))
//
// The overloads below are found by argument-dependent lookup from the generic walk.

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::codecs {

namespace detail {
class ValueSource;
}  // namespace detail

template <typename T>
struct Recursive {
  T (*read_text)(base::json::Reader&);         // text and bytes, from where the reader stands
  T (*read_value)(detail::ValueSource&);       // a parsed value, from where the source stands
  void (*write_text)(const T&, std::string&);  // compact text in table order, appended
  base::json::Value (*write_value)(const T&);  // a tree ordered by key
};

template <typename T>
T read_kind(base::json::Reader& reader, Recursive<T> kind) {
  return kind.read_text(reader);
}
template <typename T>
T read_kind(detail::ValueSource& source, Recursive<T> kind) {
  return kind.read_value(source);
}
template <typename T>
void write_kind(std::string& out, Recursive<T> kind, const T& value) {
  kind.write_text(value, out);
}
template <typename T>
base::json::Value kind_value(Recursive<T> kind, const T& value) {
  return kind.write_value(value);
}

}  // namespace fenra::codecs
