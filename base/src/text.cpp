#include "fenra/base/text.hpp"

namespace fenra::base {
namespace {

void append_braced_escape(std::string& out, unsigned cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (cp >> shift) & 0xF;
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    out.push_back(kHex[digit]);
  }
  out.push_back('}');
}

}  // namespace

void append_quoted_debug(std::string& out, std::string_view text, DebugEscapes escapes,
                         char quote) {
  const bool unicode = escapes == DebugEscapes::kUnicodeControls;
  out.push_back(quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\0' && unicode) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      append_braced_escape(out, c);
    } else if (unicode && c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_braced_escape(out, static_cast<unsigned char>(text[++i]));  // U+0080..U+009F
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
}

std::string quoted_debug(std::string_view text, DebugEscapes escapes, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted_debug(out, text, escapes, quote);
  return out;
}

std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const DebugField& field : fields) {
    if (!first) out += ", ";
    first = false;
    out += field.name;
    out += ": ";
    out += field.value;
  }
  out += " }";
  return out;
}

std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> values) {
  std::string out(name);
  if (values.size() == 0) return out;
  out.push_back('(');
  bool first = true;
  for (const std::string_view value : values) {
    if (!first) out += ", ";
    first = false;
    out += value;
  }
  out.push_back(')');
  return out;
}

}  // namespace fenra::base
