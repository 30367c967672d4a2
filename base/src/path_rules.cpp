/*
 * Checks path text and throws a PathRuleError that names the argument and the rule broken.
 * check_path refuses only a NUL byte; check_path_component starts with that and adds the rules for
 * a single name. The first rule broken decides the kind reported. The value quoted in the message
 * goes through escape_path_text, so control characters in it cannot break up the message.
 */
#include "fenra/base/path_rules.hpp"

#include <cstddef>

namespace fenra::base {
namespace {

using Kind = PathRuleError::Kind;

// The length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  // Leads 0xc0 and 0xc1 could only begin overlong forms, and 0x80 to 0xbf are continuation bytes,
  // so they fall through to the 0 below.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
  } else {
    // ASCII bytes end up here as well, so a caller has to deal with bytes below 0x80 first.
    return 0;
  }
  // The sequence is cut off by the end of the text. The subtraction cannot wrap as long as i is
  // below the size.
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    // Only the second byte has the narrowed range. ed a0 80, which would be the surrogate U+D800,
    // fails because a0 is above 9f.
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xbf)) return 0;
  }
  return length;
}

bool is_c1_control(std::string_view text, std::size_t i) {
  // U+0080 to U+009F are encoded as c2 80 to c2 9f, so the upper bound lets c2 a0, the no-break
  // space, through.
  return i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xc2 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool is_c0_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string refusal_text(Kind kind, std::string_view argument, std::string_view value) {
  std::string out(argument);
  switch (kind) {
    case Kind::Empty:
      // These first two kinds return without the value, since the sentence already tells what it
      // was.
      return out + " must not be empty";
    case Kind::DotName:
      return out + " must not be \".\" or \"..\"";
    case Kind::Separator:
      out += " must not hold a path separator ('/' or '\\')";
      break;
    case Kind::Nul:
      out += " must not hold a NUL byte";
      break;
    case Kind::Control:
      out += " must not hold a control character";
      break;
  }
  return out + ": \"" + escape_path_text(value) + "\"";
}

}  // namespace

PathRuleError::PathRuleError(Kind kind, std::string_view argument, std::string_view value)
    : Error(refusal_text(kind, argument, value)), kind_(kind), argument_(argument) {}

void check_path_component(std::string_view argument_name, std::string_view value) {
  // Has to come before the control check: a NUL is below 0x20 and would otherwise be reported as
  // Control.
  check_path(argument_name, value);
  if (value.empty()) throw PathRuleError(Kind::Empty, argument_name, value);
  if (value == "." || value == "..") throw PathRuleError(Kind::DotName, argument_name, value);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (is_c0_control(static_cast<unsigned char>(value[i])) || is_c1_control(value, i)) {
      throw PathRuleError(Kind::Control, argument_name, value);
    }
  }
  // Both separators are refused on every platform, so a name is judged alike everywhere.
  if (value.find_first_of("/\\") != std::string_view::npos) {
    throw PathRuleError(Kind::Separator, argument_name, value);
  }
}

void check_path(std::string_view argument_name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    throw PathRuleError(Kind::Nul, argument_name, value);
  }
}

// Quotes and backslashes get a backslash, control bytes become \x and two hex digits, and other
// valid UTF-8 is kept. The bytes 61 22 0a come out as a\"\x0a.
std::string escape_path_text(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  const auto escape_byte = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  };
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (is_c0_control(c)) {
      escape_byte(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t length = utf8_sequence_length(value, i);
               length > 0 && !is_c1_control(value, i)) {
      out.append(value.substr(i, length));
      i += length;
    } else {
      // A C1 control or a byte outside valid UTF-8: each byte on its own, so the text stays
      // valid UTF-8 whatever the value held.
      const std::size_t bytes = length > 0 ? length : 1;
      for (std::size_t k = 0; k < bytes; ++k) escape_byte(static_cast<unsigned char>(value[i + k]));
      i += bytes;
    }
  }
  return out;
}

}  // namespace fenra::base
