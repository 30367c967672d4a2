#pragma once

// Compact JSON text: no insignificant whitespace, numbers as their own text, strings escaped only
// where JSON requires it (quotation mark, backslash and control characters; \b \f \n \r \t in
// their short forms, the others as \u00xx) and every other character as its UTF-8 bytes.
// Writing cannot fail.

#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::base::json {

// Members in the value's own order.
std::string write_compact(const Value& value);
void write_compact(const Value& value, std::string& out);

// Members of every object in byte order of their keys, as a free JSON value (a tree of
// key-ordered maps) is written. Should an object hold a key twice, its last value is written.
std::string write_compact_sorted(const Value& value);
void write_compact_sorted(const Value& value, std::string& out);

// Appends `text` as a JSON string, quotes included, for writers that emit their own members.
void write_string(std::string_view text, std::string& out);

// Indented text: each array element and object member on a line of its own, indented by two
// spaces per level, ": " after a key, members in the value's own order, "[]" and "{}" for empty
// containers, no final newline. Strings and numbers as in write_compact.
std::string write_pretty(const Value& value);

}  // namespace fenra::base::json
