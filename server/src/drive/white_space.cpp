#include "drive/white_space.hpp"

#include <array>

namespace fenra::server::drive {

namespace {

// The UTF-8 forms of the white space code points beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space `text` starts (front) or ends (back) with, 0 for none.
std::size_t space_at(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (ascii_space(front ? text.front() : text.back())) return 1;
  for (const std::string_view space : kWideSpaces) {
    if (front ? text.starts_with(space) : text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = space_at(text, true)) text.remove_prefix(n);
  while (const std::size_t n = space_at(text, false)) text.remove_suffix(n);
  return text;
}

}  // namespace fenra::server::drive
