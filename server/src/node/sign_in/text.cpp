/*
 * Steps through UTF-8 by the lengths the base decoder reports, so slices end on character
 * boundaries; the returned views point into the caller's text and must not outlive it.
 */
#include "node/sign_in/text.hpp"

#include "fenra/base/text.hpp"

namespace fenra::server::routes::auth::text {

std::string_view trim(std::string_view s) noexcept { return base::trim_unicode_white(s); }

std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t n = base::utf8_char_at(s, at).length;
    out.push_back(s.substr(at, n));
    at += n;
  }
  return out;
}

std::string_view first_word(std::string_view s) {
  // For "  ab cd", at stops at 2 and end at 4, giving "ab". Text of white space alone leaves both
  // at the end, giving an empty view.
  std::size_t at = 0;
  while (const std::size_t n = base::leading_unicode_white(s.substr(at))) at += n;
  std::size_t end = at;
  while (end < s.size() && base::leading_unicode_white(s.substr(end)) == 0) {
    end += base::utf8_char_at(s, end).length;
  }
  return s.substr(at, end - at);
}

bool has_space_or_control(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    if (base::leading_unicode_white(s.substr(at)) != 0) return true;
    const base::Utf8Char c = base::utf8_char_at(s, at);
    if (c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F)) return true;
    at += c.length;
  }
  return false;
}

}  // namespace fenra::server::routes::auth::text
