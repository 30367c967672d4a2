// Free text published inside binary records stays on one line.

#include <cstdint>

#include "bravindle/core/transport.hpp"

namespace bravindle {
namespace {

// The Unicode White_Space code points, as UTF-8 sequences.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t space_prefix(std::string_view s) {
  for (const auto w : kWhiteSpace) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}
std::size_t space_suffix(std::string_view s) {
  for (const auto w : kWhiteSpace) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string single_line_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  std::string_view rest(joined);
  while (const std::size_t n = space_prefix(rest)) rest.remove_prefix(n);
  while (const std::size_t n = space_suffix(rest)) rest.remove_suffix(n);
  return std::string(rest);
}

}  // namespace bravindle
