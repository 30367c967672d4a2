/*
 * Applies a closed set of transforms to JSON values, each op giving a new value or throwing
 * TransformError. apply_transform visits the op variant to pick the handler, and apply_transforms
 * feeds each result to the next op. Bucket and the comparison ops share numeric_input, which puts
 * numbers and RFC 3339 strings on one double scale, while text cuts count UTF-8 characters, not
 * bytes. Errors come in three kinds: type mismatch, malformed content and an opcode that is not
 * wired.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "fenra/base/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/overloaded.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/transform_algebra.hpp"

namespace fenra::records {

namespace {

namespace json = base::json;
namespace op = transform_op;

constexpr std::string_view kTransformTarget = "fenra_persist::federation::transform";

// Root members a strip path never removes: the row mirror and the members the row's meaning and
// lifetime hang on.
constexpr std::array<std::string_view, 7> kProtectedRootMembers = {
    "row",         "trace_id",      "dimension",      "expires_at",
    "asserted_at", "delivery_mode", "deletion_window"};

std::string_view json_type_name(const json::Value& value) noexcept {
  switch (value.type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "bool";
    case json::Type::Number: return "number";
    case json::Type::String: return "string";
    case json::Type::Array: return "array";
    case json::Type::Object: return "object";
  }
  return "null";
}

TransformError mismatch(std::string_view expected, const json::Value& got) {
  return TransformError::type_mismatch(std::string(expected), std::string(json_type_name(got)));
}

// Shortest text that reads back as the same double (the JSON writer's form).
std::string double_text(double d) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the buffer suffices and the error code need not be read.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// A JSON number's text as a finite 64-bit float.
double finite_number(const json::Number& number) {
  const std::string& text = number.text;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, and a value out of range such as 1e400 is refused rather than
  // turned into infinity.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    throw TransformError::malformed("number " + text +
                                    " is not representable as a finite 64-bit float");
  }
  return value;
}

// Byte offset of the character after the first `n` Unicode scalar values of `text` (UTF-8).
std::size_t char_offset(std::string_view text, std::uint64_t n) {
  std::size_t i = 0;
  for (std::uint64_t seen = 0; i < text.size() && seen < n; ++seen) {
    // The first byte of a character is stepped over unconditionally, then its continuation bytes
    // (10xxxxxx). In "héllo" with n = 2 the offset is 3, because é takes two bytes. An n past the
    // end stops at the text's size.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::uint64_t char_count(std::string_view text) { return base::utf8_scalar_count(text); }

std::string last_chars(const std::string& text, std::uint64_t n) {
  const std::uint64_t count = char_count(text);
  // This test also keeps count - n from wrapping below zero. For "abcdef" and n = 2 the first four
  // characters are skipped, leaving "ef".
  if (count <= n) return text;
  return text.substr(char_offset(text, count - n));
}

// 10^exponent in double precision by repeated squaring.
double power_of_ten(std::uint32_t exponent) {
  double result = 1.0;
  double base = 10.0;
  while (exponent != 0) {
    // Exponent 5 is binary 101: the first pass sets result to 10, the second only squares base to
    // 10^4, the third gives 10^5. Above 308 the result becomes infinite, which round_number
    // catches afterwards.
    if ((exponent & 1u) != 0) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

// A rounded number: its shortest text, keeping ".0" on an integral result written without an
// exponent so the result still reads as a float.
json::Value rounded_number(double value) {
  std::string text = double_text(value);
  // The JSON writer's form drops the exponent's "+" and padding zeros.
  if (text.find_first_of("eE") != std::string::npos) return json::Value(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return json::Value(json::Number{std::move(text)});
}

json::Value round_number(const json::Number& number, std::uint32_t digits) {
  const double x = finite_number(number);
  const double p = power_of_ten(digits);
  // Halves round away from zero: 2.5 at precision 0 gives 3, and -2.5 gives -3. At precision 1,
  // 1.26 becomes 12.6, then 13, then 1.3.
  const double result = std::round(x * p) / p;
  // The product can overflow although x is finite: 1e300 at precision 10 becomes infinite. An
  // infinite p leads here too, since infinity divided by infinity is NaN.
  if (!std::isfinite(result)) {
    throw TransformError::malformed("round: " + double_text(x) + " at precision " +
                                    std::to_string(digits) + " produced a non-finite number");
  }
  return rounded_number(result);
}

// Here digits counts powers of ten of seconds, the opposite direction from number rounding. With
// digits = 2 the unit is 100 s, so second 1700000049 goes to 1700000000 and 1700000050 to
// 1700000100. Zero digits leaves the seconds as they are, and the fraction is dropped rather than
// rounded in.
json::Value round_timestamp(const std::string& text, std::uint32_t digits) {
  base::Instant instant;
  try {
    instant = base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError& error) {
    throw TransformError::malformed("round: " + text + " is not a valid RFC3339 timestamp: " +
                                    error.what());
  }
  const auto seconds = static_cast<double>(instant.seconds);
  // The cap keeps the unit finite. With an infinite unit the quotient would be zero, and infinity
  // times zero is NaN instead of a time.
  const double unit = digits >= 1 ? power_of_ten(std::min<std::uint32_t>(digits, 18)) : 1.0;
  const double rounded = unit * std::round(seconds / unit);
  // Beyond the int64 seconds range no calendar date is written; the check runs on the double
  // so the conversion below is defined.
  constexpr double kLimit = 9.2233720368547758e18;
  if (!(rounded > -kLimit && rounded < kLimit)) {
    throw TransformError::malformed("round: " + double_text(rounded) +
                                    " seconds are outside the representable date range");
  }
  return json::Value(base::format_rfc3339(base::Instant{static_cast<std::int64_t>(rounded), 0}));
}

// An array index segment: an optional "+", then decimal digits that fit 64 bits.
std::optional<std::uint64_t> index_segment(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t index = 0;
  const auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
  if (ec != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
  return index;
}

json::Value strip_field(const json::Value& input, std::string_view path) {
  json::Value copy = input;
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Empty segments are dropped, so "/nest//x" and "nest/x" both give nest, x. Segments are taken
  // literally, with no escape for a slash inside a member name. At the last piece find returns
  // npos, min turns that into the path's size, and start then passes the end.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // strip_json_path reads the first segment without checking, so an empty path or "/" must stop
  // here.
  if (segments.empty()) return copy;
  // Only a path of one segment is compared with the list: "row" is refused with a warning and an
  // unchanged copy, while "row/note" goes on and removes a member inside row.
  if (segments.size() == 1 && std::find(kProtectedRootMembers.begin(), kProtectedRootMembers.end(),
                                        segments.front()) != kProtectedRootMembers.end()) {
    base::log::warn(kTransformTarget,
                    "transform::strip_field: refusing to strip a protected root member",
                    {{"path", path}, {"member", segments.front()}});
    return copy;
  }
  strip_json_path(copy, segments);
  return copy;
}

json::Value salted_hash(const std::string& salt, const std::string& text) {
  std::string preimage;
  preimage.reserve(salt.size() + 1 + text.size());
  preimage.append(salt);
  // The zero byte marks where the salt ends; without it salt "ab" with text "c" would hash the
  // same bytes as salt "a" with text "bc".
  preimage.push_back('\0');
  preimage.append(text);
  const auto digest = crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size()});
  return json::Value(base::hex_encode(digest));
}

using base::Overloaded;

}  // namespace

TransformError TransformError::type_mismatch(std::string expected, std::string got) {
  TransformError error(Kind::TypeMismatch,
                       "transform input type mismatch: expected " + expected + ", got " + got);
  // The strings are moved only after the message has been built from them.
  error.expected_ = std::move(expected);
  error.got_ = std::move(got);
  return error;
}

TransformError TransformError::malformed(std::string message) {
  TransformError error(Kind::Malformed, "transform input malformed: " + message);
  error.detail_ = std::move(message);
  return error;
}

TransformError TransformError::not_wired(std::string opcode) {
  TransformError error(Kind::NotWired,
                       "transform opcode " +
                           base::quoted_debug(opcode, base::DebugEscapes::kUnicodeControls) +
                           " is declared in the closed algebra (validated, arity-checked) but not "
                           "yet wired to a live implementation \u2014 runtime-refused by design");
  error.detail_ = std::move(opcode);
  return error;
}

// The variant's index selects the name, so the table must follow the order of the alternatives in
// TransformOp. A new alternative needs its name at the same position.
std::string_view transform_op_name(const TransformOp& op) noexcept {
  static constexpr std::array<std::string_view, 15> kNames = {
      "truncate", "prefix", "suffix", "bucket",     "round",    "concat", "redact",  "strip_field",
      "salted_hash", "commit", "nullifier", "bbs_derive", "gte", "lt", "in_range"};
  return kNames[op.index()];
}

// Strings are read only as timestamps, so the string "42" is a type mismatch, not the number 42.
// Around 1.7e9 seconds neighbouring doubles lie about 0.24 microseconds apart, so finer
// differences in nanos are lost to the comparisons.
double numeric_input(const json::Value& value) {
  if (value.is_number()) return finite_number(value.as_number());
  if (value.is_string()) {
    base::Instant instant;
    try {
      instant = base::parse_rfc3339_strict(value.as_string());
    } catch (const base::InstantParseError&) {
      throw TransformError::type_mismatch("number|timestamp(rfc3339)", "unparseable string");
    }
    return static_cast<double>(instant.seconds) + static_cast<double>(instant.nanos) / 1e9;
  }
  throw mismatch("number|timestamp", value);
}

std::string scalar_text(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null: return "";
    case json::Type::Bool: return value.as_bool() ? "true" : "false";
    // The number's own text is used, so 1.0 stays "1.0" and 1e3 stays "1e3".
    case json::Type::Number: return value.as_number().text;
    case json::Type::String: return value.as_string();
    case json::Type::Array:
    case json::Type::Object: break;
  }
  throw mismatch("scalar (string|number|bool|null)", value);
}

// Walks one segment per call and edits value in place; segments must not be empty. Segments a, *,
// x turn {"a":[{"x":1},{"x":2}]} into {"a":[{},{}]}. A missing member, an index out of range or a
// scalar in the middle of the path ends the walk without an error.
void strip_json_path(json::Value& value, std::span<const std::string_view> segments) {
  const std::string_view segment = segments.front();
  const bool last = segments.size() == 1;
  if (value.is_array()) {
    json::Array& array = value.as_array();
    if (segment == "*") {
      if (last) {
        // A final "*" empties the container but leaves the container itself in place.
        array.clear();
      } else {
        for (auto& element : array) strip_json_path(element, segments.subspan(1));
      }
      return;
    }
    const std::optional<std::uint64_t> index = index_segment(segment);
    if (!index || *index >= array.size()) return;
    if (last) {
      // Later elements move down by one, so a following strip must use the new indexes.
      array.erase(array.begin() + static_cast<std::ptrdiff_t>(*index));
    } else {
      strip_json_path(array[*index], segments.subspan(1));
    }
  } else if (value.is_object()) {
    json::Object& object = value.as_object();
    // In an object too, "*" means every member, so a member literally named "*" cannot be
    // addressed alone.
    if (segment == "*") {
      if (last) {
        object = json::Object{};
      } else {
        for (auto& member : object) strip_json_path(member.second, segments.subspan(1));
      }
      return;
    }
    if (last) {
      object.erase(segment);
    } else if (json::Value* member = object.find(segment)) {
      strip_json_path(*member, segments.subspan(1));
    }
  }
}

json::Value apply_transform(const TransformOp& transform, const json::Value& input) {
  return std::visit(
      Overloaded{
          [&](const op::Truncate& t) -> json::Value {
            if (input.is_string()) {
              const std::string& text = input.as_string();
              return json::Value(text.substr(0, char_offset(text, t.n)));
            }
            if (input.is_array()) {
              const json::Array& array = input.as_array();
              // Taking the minimum first keeps the end iterator inside the array, and n larger
              // than the array keeps all of it.
              const auto keep = static_cast<std::ptrdiff_t>(
                  std::min<std::uint64_t>(t.n, array.size()));
              return json::Value(json::Array(array.begin(), array.begin() + keep));
            }
            throw mismatch("string|bytes(array)", input);
          },
          [&](const op::Prefix& p) -> json::Value {
            if (!input.is_string()) throw mismatch("string", input);
            const std::string& text = input.as_string();
            return json::Value(text.substr(0, char_offset(text, p.n)));
          },
          [&](const op::Suffix& s) -> json::Value {
            if (!input.is_string()) throw mismatch("string", input);
            return json::Value(last_chars(input.as_string(), s.n));
          },
          [&](const op::Bucket& b) -> json::Value {
            const double x = numeric_input(input);
            // A NaN edge compares false and is never counted.
            const auto count = std::count_if(b.edges.begin(), b.edges.end(),
                                             [x](double edge) { return x >= edge; });
            return json::Value(static_cast<std::int64_t>(count));
          },
          [&](const op::Round& r) -> json::Value {
            if (input.is_number()) return round_number(input.as_number(), r.digits);
            if (input.is_string()) return round_timestamp(input.as_string(), r.digits);
            throw mismatch("number|timestamp", input);
          },
          [&](const op::Concat& c) -> json::Value {
            if (!input.is_array()) throw mismatch("array of exactly 2 scalars", input);
            const json::Array& array = input.as_array();
            if (array.size() != 2) {
              throw TransformError::malformed(
                  "concat requires an array of exactly 2 elements, got " +
                  std::to_string(array.size()));
            }
            // Null contributes empty text, so null and "a" joined with "-" give "-a". A nested
            // array or object makes scalar_text throw.
            return json::Value(scalar_text(array[0]) + c.separator + scalar_text(array[1]));
          },
          [&](const op::Redact& r) -> json::Value {
            // The input is not examined, so redaction succeeds for a value of any type.
            if (!r.placeholder) return json::Value(nullptr);
            return json::Value(*r.placeholder);
          },
          [&](const op::StripField& s) -> json::Value { return strip_field(input, s.path); },
          [&](const op::SaltedHash& h) -> json::Value {
            if (!input.is_string()) throw mismatch("string", input);
            return salted_hash(h.salt, input.as_string());
          },
          [&](const op::Commit&) -> json::Value { throw TransformError::not_wired("commit"); },
          [&](const op::Nullifier&) -> json::Value {
            throw TransformError::not_wired("nullifier");
          },
          [&](const op::BbsDerive&) -> json::Value {
            throw TransformError::not_wired("bbs_derive");
          },
          [&](const op::Gte& g) -> json::Value { return json::Value(numeric_input(input) >= g.threshold); },
          [&](const op::Lt& l) -> json::Value { return json::Value(numeric_input(input) < l.threshold); },
          [&](const op::InRange& r) -> json::Value {
            const double x = numeric_input(input);
            // Both ends are included; with lo above hi no input is in range.
            return json::Value(r.lo <= x && x <= r.hi);
          },
      },
      transform);
}

// "abcdef" through Truncate 4 and Suffix 2 becomes "abcd", then "cd". With no ops the result is a
// copy of the input, and the first op that throws ends the chain without a partial result.
json::Value apply_transforms(std::span<const TransformOp> ops, const json::Value& input) {
  json::Value current = input;
  for (const TransformOp& transform : ops) current = apply_transform(transform, current);
  return current;
}

void check_transform_totality() {
  const json::Value sample(json::Object{
      {"s", json::Value("abcdef")},
      {"n", json::Value(42)},
      {"nest", json::Value(json::Object{{"x", json::Value(1)}})},
  });
  const std::array<TransformOp, 13> ops = {
      op::Truncate{3},
      op::Prefix{2},
      op::Suffix{2},
      op::Bucket{{0.0, 10.0}},
      op::Round{1},
      op::Concat{"-"},
      op::Redact{std::nullopt},
      op::StripField{"/nested/x"},
      op::SaltedHash{"s1"},
      op::Gte{0.0},
      op::Lt{100.0},
      op::InRange{0.0, 100.0},
      op::Nullifier{"e", "s"},
  };
  // Because the sample is an object, Redact and StripField return a value while the other listed
  // ops throw TransformError, which is swallowed. An exception of another type would leave the
  // function.
  for (const TransformOp& transform : ops) {
    try {
      (void)apply_transform(transform, sample);
    } catch (const TransformError&) {
      // A refusal is an answer: the check asks only that every opcode returns.
    }
  }
}

}  // namespace fenra::records
