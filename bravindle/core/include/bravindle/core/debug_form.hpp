#pragma once

// The pretty (alternate) debug form of a value, derived from its plain form: every record,
// tuple and list spreads its members one per line, indented four spaces per level, each with
// a trailing comma. Values render their plain form once; this layout is the only other one,
// so the two can never disagree about names, order or escapes. Pure; any thread.

#include <string>
#include <string_view>

namespace bravindle {

// `plain` is a standard plain debug form: `Name { a: x, b: y }`, `Name(x, y)`, `[x, y]`, with
// texts between double quotes (escaped inside, so no bracket in a text is ever read as one).
// Empty brackets stay on one line.
std::string pretty_debug(std::string_view plain);

// The plain or pretty form of an already rendered plain form, as `alternate` asks.
inline std::string debug_form(std::string plain, bool alternate) {
  return alternate ? pretty_debug(plain) : plain;
}

}  // namespace bravindle
