#pragma once

// ASCII white space, as the interface settings and the serial helper's messages are read: space,
// tab, line feed, vertical tab, form feed and carriage return. Other bytes, those of non-ASCII
// white space included, are never white here.

#include <string_view>

namespace bravindle::interfaces::detail {

inline constexpr bool is_ascii_white(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without ASCII white space at either end (a view into `text`).
inline constexpr std::string_view trim_ascii_white(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace bravindle::interfaces::detail
