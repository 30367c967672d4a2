/*
 * Lays out debug text for DebugWriter: reals, named structures and enclosed lists, either on one
 * line or, in the alternate form, with one entry per line. Field and item values arrive already
 * rendered, so text grows from the inside out, and each enclosing level shifts the inner lines by
 * four more spaces.
 */
#include "fenra/records/debug_writer.hpp"

#include <array>
#include <charconv>

namespace fenra::records::debug_detail {
namespace {

// Indents every line after the first by one level, for a value nested in the alternate form.
std::string nest(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    out.push_back(ch);
    if (ch == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string DebugWriter::real(double v) const {
  // The shortest fixed form of a double stays below 330 characters, even for the largest and the
  // tiniest values, so the conversion has room and its error code is not examined.
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed);
  std::string out(buffer.data(), result.ptr);
  // Marks whole numbers as reals: 3 becomes "3.0", while 0.25 is left alone.
  if (out.find_first_of(".na") == std::string::npos) out += ".0";  // not "inf" or "nan"
  return out;
}

// A field a with the value 1 in S gives "S { a: 1 }" on one line. Without fields the result is the
// bare name, with no braces.
std::string DebugWriter::structure(
    std::string_view name,
    const std::vector<std::pair<std::string_view, std::string>>& fields) const {
  if (fields.empty()) return std::string(name);
  std::string out(name);
  if (alternate_) {
    out += " {\n";
    for (const auto& [field, value] : fields) {
      out += "    ";
      out += field;
      out += ": ";
      // The first line of the value follows the field name, so only its later lines need the
      // indent.
      out += nest(value);
      out += ",\n";
    }
    out += "}";
    return out;
  }
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
  }
  out += " }";
  return out;
}

// An empty list gives just the two delimiters in both forms. A comma after the last value appears
// only in the alternate form.
std::string DebugWriter::enclose(std::string_view open, const std::vector<std::string>& values,
                                 std::string_view close) const {
  std::string out(open);
  if (alternate_ && !values.empty()) {
    out += "\n";
    for (const auto& value : values) {
      out += "    ";
      out += nest(value);
      out += ",\n";
    }
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ", ";
      out += values[i];
    }
  }
  out += close;
  return out;
}

}  // namespace fenra::records::debug_detail
