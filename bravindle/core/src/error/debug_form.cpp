/*
 * Spreads a one-line debug text over indented lines in a single pass, with the nesting depth as
 * its main state. For example, "A(1, [])" becomes four lines: "A(", "1," and "[]," indented by
 * four spaces, and ")".
 */
#include "bravindle/core/debug_form.hpp"

namespace bravindle {
namespace {

bool is_close(char c) { return c == ')' || c == ']'; }

}  // namespace

std::string pretty_debug(std::string_view plain) {
  std::string out;
  out.reserve(plain.size() * 2);
  std::size_t depth = 0;
  const auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * 4, ' ');
  };
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '"') {
      // Copy the text whole: an escaped quote or backslash does not end it.
      const std::size_t start = i++;
      while (i < plain.size() && plain[i] != '"') {
        if (plain[i] == '\\') ++i;
        ++i;
      }
      // Here i stands on the closing quote and the loop's own step moves past it. If the quote is
      // missing, substr stops at the end of the text.
      out.append(plain.substr(start, i - start + 1));
      continue;
    }
    if (c == '(' || c == '[') {
      // An empty pair stays on one line and leaves the depth alone.
      if (i + 1 < plain.size() && is_close(plain[i + 1])) {
        out += c;
        out += plain[++i];
        continue;
      }
      out += c;
      newline(++depth);
      continue;
    }
    if (c == '{' && i + 1 < plain.size() && plain[i + 1] == ' ') {
      out += '{';
      ++i;
      newline(++depth);
      continue;
    }
    // Commas outside any bracket do not break the line.
    if (depth > 0 && c == ',' && i + 1 < plain.size() && plain[i + 1] == ' ') {
      out += ',';
      ++i;
      newline(depth);
      continue;
    }
    // The last element also gets a comma before its closing bracket.
    if (depth > 0 && c == ' ' && i + 1 < plain.size() && plain[i + 1] == '}') {
      out += ',';
      newline(--depth);
      out += '}';
      ++i;
      continue;
    }
    if (depth > 0 && is_close(c)) {
      out += ',';
      newline(--depth);
      out += c;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace bravindle
