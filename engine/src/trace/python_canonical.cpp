#include "fenra/engine/trace/python_canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "fenra/base/json/canonical.hpp"

namespace fenra::engine::trace {

namespace {

using base::json::Value;

bool is_integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

// The double Python's float() gives for a JSON number text: nearest, with overflow to an
// infinity and underflow to a subnormal or a signed zero.
double read_double(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc::result_out_of_range) return value;
  // strtod rounds out-of-range texts as Python does (HUGE_VAL, subnormals, zero). JSON numbers
  // carry '.' as their point, which the "C" numeric locale the process runs under reads.
  return std::strtod(text.c_str(), nullptr);
}

void write_number(std::string& out, const std::string& text) {
  if (is_integer_text(text)) {
    // JSON integers carry no leading zeros; only a negative zero prints differently.
    if (text == "-0") {
      out.push_back('0');
    } else {
      out.append(text);
    }
    return;
  }
  out.append(python_float_repr(read_double(text)));
}

void write_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case base::json::Type::Null:
      out.append("null");
      return;
    case base::json::Type::Bool:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case base::json::Type::Number:
      write_number(out, value.as_number().text);
      return;
    case base::json::Type::String:
      // The escaped canonical form escapes exactly what ensure_ascii does.
      base::json::write_canonical_string(out, value.as_string());
      return;
    case base::json::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case base::json::Type::Object: {
      const auto& members = value.as_object().members();
      std::vector<const base::json::Object::Member*> sorted;
      sorted.reserve(members.size());
      for (const auto& member : members) sorted.push_back(&member);
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->first) < std::string_view(b->first);
      });
      out.push_back('{');
      bool first = true;
      for (const auto* member : sorted) {
        if (!first) out.push_back(',');
        first = false;
        base::json::write_canonical_string(out, member->first);
        out.push_back(':');
        write_value(out, member->second);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // The shortest round-trip digits and the decimal exponent, from the scientific form
  // "d[.ddd]e±XX".
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Python places the point after `point` digits; fixed notation while -4 < point <= 16.
  const int point = exponent + 1;
  std::string out = sign;
  if (point > -4 && point <= 16) {
    const int n = static_cast<int>(digits.size());
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits);
    } else if (point >= n) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point - n), '0');
      out.append(".0");
    } else {
      out.append(digits.substr(0, static_cast<std::size_t>(point)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(point)));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  const int shown = point - 1;
  out.push_back('e');
  out.push_back(shown < 0 ? '-' : '+');
  const std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
  if (magnitude.size() < 2) out.push_back('0');
  out.append(magnitude);
  return out;
}

void write_python_json_dumps(std::string& out, const Value& value) { write_value(out, value); }

std::string python_json_dumps_canonical(const Value& value) {
  std::string out;
  out.reserve(256);
  write_value(out, value);
  return out;
}

}  // namespace fenra::engine::trace
