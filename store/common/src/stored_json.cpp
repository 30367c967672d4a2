/*
 * Rewrites JSON numbers as plain decimals without an exponent, within fixed digit limits, and
 * checks whether a JSON value can be stored at all. Both tree walks rest on the same number
 * conversion but treat its failure differently: the rewriting walk keeps the original number,
 * while the checking walk throws. A caller that needs a refusal therefore has to run the check, as
 * the rewrite alone reports nothing.
 */
#include "fenra/store/common/stored_json.hpp"

#include <cstdint>
#include <string>

#include "fenra/store/common/derived_error.hpp"

namespace fenra::store {

namespace json = base::json;

namespace {

// A numeric's limits on the digits before and after the point.
constexpr std::int64_t kMaxIntegerDigits = 131072;
// Counts digits after the point, trailing zeros included, so 1e-16383 fits and 1e-16384 does not.
constexpr std::int64_t kMaxScale = 16383;

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Gathers all digits without the point, then places the point again from the exponent. Trailing
// fraction zeros survive: "1.50e1" gives digits "150", fraction length 2 and shift -1, hence
// "15.0". Returns nullopt for malformed text, such as "", "1." or "1e", and for numbers beyond the
// limits. Leading zeros are accepted and dropped.
std::optional<std::string> stored_number_text(std::string_view text) {
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;
  const std::size_t int_start = i;
  while (i < text.size() && digit(text[i])) digits += text[i++];
  if (i == int_start) return std::nullopt;
  std::int64_t fraction_length = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < text.size() && digit(text[i])) digits += text[i++];
    fraction_length = static_cast<std::int64_t>(i - frac_start);
    if (fraction_length == 0) return std::nullopt;
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    const std::size_t exp_start = i;
    // Growth stops once the exponent reaches 1474550, so it never exceeds 14745499. The remaining
    // digits are still consumed, or the check for trailing text would reject the number for the
    // wrong reason.
    while (i < text.size() && digit(text[i])) {
      // Anything past the limits is refused below; stop growing well before overflow.
      if (exponent < 10 * (kMaxIntegerDigits + kMaxScale))
        exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  // value = digits x 10^(exponent - fraction_length), shown with scale max(0, fraction - exp).
  const std::int64_t shift = exponent - fraction_length;
  const std::int64_t scale = shift < 0 ? -shift : 0;
  if (scale > kMaxScale) return std::nullopt;
  std::string integer;
  std::string fraction;
  if (shift >= 0) {
    const std::size_t first = digits.find_first_not_of('0');
    // Zero leaves before the length check and the padding, so "0e999999" is "0" rather than out of
    // range. The sign goes too.
    if (first == std::string::npos) return std::string("0");
    digits.erase(0, first);
    // Tested before the zeros are appended, so a huge exponent cannot cause a huge allocation.
    if (static_cast<std::int64_t>(digits.size()) + shift > kMaxIntegerDigits) return std::nullopt;
    integer = digits + std::string(static_cast<std::size_t>(shift), '0');
  } else {
    // Pads so that at least one digit is left of the point: "5e-3" has digits "5" and scale 3,
    // becomes "0005", and splits into "0" and "005".
    if (static_cast<std::int64_t>(digits.size()) <= scale) {
      digits.insert(0, static_cast<std::size_t>(scale) - digits.size() + 1, '0');
    }
    integer = digits.substr(0, digits.size() - static_cast<std::size_t>(scale));
    fraction = digits.substr(digits.size() - static_cast<std::size_t>(scale));
  }
  const std::size_t first = integer.find_first_not_of('0');
  integer = first == std::string::npos ? "0" : integer.substr(first);
  if (static_cast<std::int64_t>(integer.size()) > kMaxIntegerDigits) return std::nullopt;
  // Negative zero loses its sign but keeps its scale: "-0.00" becomes "0.00".
  const bool zero = integer == "0" && fraction.find_first_not_of('0') == std::string::npos;
  std::string out = negative && !zero ? "-" : "";
  out += integer;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

// Rebuilds arrays and objects recursively and returns the other types unchanged.
json::Value stored_json_form(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Number: {
      const std::optional<std::string> text = stored_number_text(value.as_number().text);
      return text ? json::Value(json::Number{*text}) : value;
    }
    case json::Type::Array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const json::Value& element : value.as_array()) out.push_back(stored_json_form(element));
      return out;
    }
    case json::Type::Object: {
      json::Object out;
      for (const auto& [key, member] : value.as_object()) out.set(key, stored_json_form(member));
      return out;
    }
    default:
      return value;
  }
}

// Walks the whole tree and throws at the first string, object key or number that cannot be stored.
// `what` opens the message, so the caller can tell which input was refused.
void check_storable_json(const json::Value& value, std::string_view what) {
  auto refuse_nul = [&](const std::string& text) {
    if (text.find('\0') != std::string::npos) {
      throw DerivedError::invalid_argument(std::string(what) + ": a string holds U+0000");
    }
  };
  switch (value.type()) {
    case json::Type::String:
      refuse_nul(value.as_string());
      return;
    case json::Type::Number:
      if (!stored_number_text(value.as_number().text)) {
        throw DerivedError::invalid_argument(std::string(what) + ": number " +
                                             value.as_number().text + " is out of range");
      }
      return;
    case json::Type::Array:
      for (const json::Value& element : value.as_array()) check_storable_json(element, what);
      return;
    case json::Type::Object:
      for (const auto& [key, member] : value.as_object()) {
        refuse_nul(key);
        check_storable_json(member, what);
      }
      return;
    default:
      return;
  }
}

}  // namespace fenra::store
