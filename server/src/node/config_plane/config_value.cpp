// The JSON forms of configuration values, scopes and entries, and the indented form the command
// line prints.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "node/config_plane/config_plane.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::config_plane {

namespace json = base::json;

namespace {

// Looks at the characters alone, so "5.0" and "5e0" count as floats although their value is whole.
// Range is not judged here; ConfigValue::read tests that when it parses.
bool is_integer_text(const std::string& text) {
  return text.find_first_of(".eE") == std::string::npos;
}

// The shortest digits that read back as `value`, laid out as the row format has always written
// floats: plain decimals for exponents -5 to 15 (a whole number keeps ".0"), otherwise
// d.ddde<exp> without '+' ("1e300", "9.223372036854776e18", "1e-7").
std::string float_text(double value) {
  char buffer[64];
  // Without a precision argument to_chars yields the shortest round-trip digits, and the
  // scientific format guarantees the exponent that the steps below split off. The longest double
  // takes 24 characters, so the 64-byte buffer cannot run out.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string text(buffer, result.ptr);
  const std::size_t e = text.find('e');
  std::string sign;
  std::string digits;
  // Drops the point and keeps the sign apart: -1234.5 arrives as "-1.2345e+03" and leaves sign
  // "-", digits "12345" and exponent 3.
  for (char c : text.substr(0, e)) {
    if (c == '-') sign = "-";
    if (c >= '0' && c <= '9') digits += c;
  }
  const int exponent = std::stoi(text.substr(e + 1));
  const int n = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  if (kk > 0 && kk <= 16) {
    // 100 arrives as "1e+02": one digit and kk 3, so two zeros are padded to give "100.0". The
    // ".0" makes the text read back as a Float instead of an Integer.
    if (n <= kk) return sign + digits + std::string(static_cast<std::size_t>(kk - n), '0') + ".0";
    // The point falls inside the digits: "12345" with kk 4 becomes "1234.5".
    return sign + digits.substr(0, static_cast<std::size_t>(kk)) + "." +
           digits.substr(static_cast<std::size_t>(kk));
  }
  // 0.00015 has digits "15" and exponent -4, so kk is -3 and three zeros go between the point and
  // the digits.
  if (kk > -5 && kk <= 0)
    return sign + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  // The remaining exponents keep one digit before the point; a single digit gets no point at all,
  // so 1.5e-7 stays "1.5e-7" and 1e300 stays "1e300".
  std::string mantissa = digits.substr(0, 1);
  if (n > 1) mantissa += "." + digits.substr(1);
  return sign + mantissa + "e" + std::to_string(exponent);
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// The caller has already placed the indent of the first line, so `level` is used only for the
// closing bracket and, plus one, for the contents. Scalars go to the compact writer unchanged.
void write_indented(const json::Value& value, int level, std::string& out) {
  switch (value.type()) {
    case json::Type::Array: {
      const json::Array& items = value.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < items.size(); ++i) {
        indent(out, level + 1);
        write_indented(items[i], level + 1, out);
        out += i + 1 < items.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out += ']';
      return;
    }
    case json::Type::Object: {
      // Sorted by name; a name held twice keeps its last value, as the sorted compact form does.
      std::map<std::string, const json::Value*> members;
      for (const auto& [name, member] : value.as_object()) members[name] = &member;
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      std::size_t i = 0;
      for (const auto& [name, member] : members) {
        indent(out, level + 1);
        json::write_string(name, out);
        out += ": ";
        write_indented(*member, level + 1, out);
        out += ++i < members.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out += '}';
      return;
    }
    default:
      json::write_compact(value, out);
  }
}

}  // namespace

std::string_view scope_word(ConfigScope scope) noexcept {
  return scope == ConfigScope::Identity ? "identity" : "local";
}

ConfigScope read_config_scope(const json::Value& value) {
  if (value.is_string() && value.as_string() == "local") return ConfigScope::Local;
  if (value.is_string() && value.as_string() == "identity") return ConfigScope::Identity;
  // A string is shown in backticks and anything else as its JSON text, so the number 5 is reported
  // as 5 and the string "5" as `5`.
  const std::string got =
      value.is_string() ? "`" + value.as_string() + "`" : json::write_compact(value);
  throw NodeError("unknown variant " + got + ", expected `local` or `identity`");
}

// Sets only the field that belongs to the kind and leaves the others at their defaults, which
// keeps the memberwise operator== meaningful.
ConfigValue ConfigValue::read(const json::Value& value) {
  ConfigValue out;
  switch (value.type()) {
    case json::Type::Null:
      out.kind_ = Kind::Null;
      break;
    case json::Type::Bool:
      out.kind_ = Kind::Bool;
      out.json_ = value;
      break;
    case json::Type::Number: {
      const std::string& text = value.as_number().text;
      if (is_integer_text(text)) {
        std::int64_t parsed = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // Out-of-range text such as 9223372036854775808 fails here and falls through to Float,
        // losing precision instead of being refused.
        if (ec == std::errc() && end == text.data() + text.size()) {
          out.kind_ = Kind::Integer;
          out.integer_ = parsed;
          break;
        }
      }
      out.kind_ = Kind::Float;
      // A number too large for a double, such as 1e999, becomes infinity here and is written back
      // as null by to_json.
      out.real_ = std::strtod(text.c_str(), nullptr);
      break;
    }
    case json::Type::String:
      out.kind_ = Kind::String;
      out.json_ = value;
      break;
    case json::Type::Array:
      out.kind_ = Kind::Array;
      out.json_ = value;
      break;
    case json::Type::Object:
      out.kind_ = Kind::Object;
      out.json_ = value;
      break;
  }
  return out;
}

ConfigValue ConfigValue::of_string(std::string text) { return read(json::Value(std::move(text))); }

// Only a top-level number is laid out anew: 1e2 comes back as 100.0, while the same number inside
// an array keeps the form held in json_.
json::Value ConfigValue::to_json() const {
  switch (kind_) {
    case Kind::Null:
      return json::Value();
    case Kind::Integer:
      return json::Value(json::Number{std::to_string(integer_)});
    case Kind::Float:
      if (!std::isfinite(real_)) return json::Value();
      return json::Value(json::Number{float_text(real_)});
    default:
      return json_;
  }
}

std::string ConfigValue::compact() const { return json::write_compact_sorted(to_json()); }

// Assembled by hand because the sorted writer would move previous_version ahead of value. Only the
// value itself goes through the sorted compact form.
std::string config_entry_json(const ConfigEntry& entry) {
  std::string out = "{\"key\":";
  json::write_string(entry.key, out);
  out += ",\"value\":";
  out += entry.value.compact();
  out += ",\"version\":" + std::to_string(entry.version) + ",\"updated_by\":";
  json::write_string(entry.updated_by, out);
  out += ",\"scope\":\"";
  out += scope_word(entry.scope);
  out += "\",\"previous_version\":";
  if (entry.previous_version) {
    json::write_string(*entry.previous_version, out);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string indented_json(const json::Value& value) {
  std::string out;
  write_indented(value, 0, out);
  return out;
}

}  // namespace fenra::server::node::config_plane
