/*
 * Hashes a record after cutting over-long timestamp fractions down to six, three or no digits.
 * compute_persist_row_hash works on its own copy: it rewrites the timestamps at each depth, writes
 * canonical JSON, then returns the SHA-256 of those bytes as hex. The rewrite must come first,
 * because the digest covers the rewritten text.
 */
#include "fenra/records/row_hash.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::records {
namespace {

constexpr std::size_t kKeptDigits = 6;
constexpr std::size_t kHashBufferStart = 256;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Extra digits are dropped, not rounded: 05.123456789Z becomes 05.123456Z, 05.123000999Z becomes
// 05.123Z and 05.000000999Z becomes 05Z. A fraction of six digits or fewer stays as written, so
// .500000 keeps its zeros.
void normalize_string(std::string& text) {
  const std::size_t point = text.find('.');
  if (point == std::string::npos) return;
  std::size_t end = point + 1;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (end - (point + 1) <= kKeptDigits) return;
  // The parse is only a test: text such as v1.23456789 has a long fraction but is no timestamp,
  // and keeps its digits.
  try {
    (void)base::parse_rfc3339(text);
  } catch (const base::InstantParseError&) {
    return;
  }
  const std::string_view first6(text.data() + point + 1, kKeptDigits);
  std::size_t keep = kKeptDigits;
  if (first6 == "000000") {
    keep = 0;
  } else if (first6.substr(3) == "000") {
    keep = 3;
  }
  const std::size_t cut_from = keep == 0 ? point : point + 1 + keep;
  text.erase(cut_from, end - cut_from);
}

}  // namespace

void normalize_timestamp_precision(base::json::Value& value) {
  switch (value.type()) {
    case base::json::Type::Array:
      for (auto& element : value.as_array()) normalize_timestamp_precision(element);
      return;
    case base::json::Type::Object:
      for (auto& member : value.as_object()) normalize_timestamp_precision(member.second);
      return;
    case base::json::Type::String: {
      // Only strings that may qualify are copied out and rewritten.
      const std::string& text = value.as_string();
      const std::size_t point = text.find('.');
      if (point == std::string::npos || text.size() - point <= kKeptDigits + 1) return;
      std::string rewritten = text;
      normalize_string(rewritten);
      // The rewrite can only shorten, so equal sizes mean no change.
      if (rewritten.size() != text.size()) value = base::json::Value(std::move(rewritten));
      return;
    }
    default:
      return;
  }
}

std::string compute_persist_row_hash(base::json::Value record_value) {
  normalize_timestamp_precision(record_value);
  std::string preimage;
  preimage.reserve(kHashBufferStart);
  if (record_value.is_object()) {
    // A hash already stored in the record must not feed its own recomputation.
    static constexpr std::array<std::string_view, 2> kLeftOut = {"persist_row_hash",
                                                                 "consent_role"};
    base::json::write_canonical_object(preimage, record_value.as_object(), kLeftOut);
  } else {
    base::json::write_canonical_json(preimage, record_value);
  }
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size()));
  return base::hex_encode(digest);
}

}  // namespace fenra::records
