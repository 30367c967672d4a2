/*
 * Guards what may be recorded for a blob and renders values as text for messages. The scope and
 * tier check throws on a forbidden pair, while the envelope check returns a description and leaves
 * the reaction to its caller.
 */
#include "fenra/federation/blob/floor.hpp"

#include <array>
#include <charconv>

#include "fenra/base/text.hpp"

namespace fenra::federation::blob {

// Self and family refuse plaintext, and community and affiliations refuse InvisibleEncrypted. Any
// other scope, including an unknown name, falls to the last branch and accepts plaintext only.
void check_storage_floor(std::string_view cohort_scope, CryptoTier tier) {
  bool allowed = false;
  if (cohort_scope == "self" || cohort_scope == "family") {
    allowed = tier != CryptoTier::Plaintext;
  } else if (cohort_scope == "community" || cohort_scope == "affiliations") {
    allowed = tier != CryptoTier::InvisibleEncrypted;
  } else {
    allowed = tier == CryptoTier::Plaintext;
  }
  if (!allowed) {
    throw BlobError::invalid_argument(
        "storage floor: a " + quoted_debug(cohort_scope) + " row cannot be recorded at tier " +
        std::string(federation::crypto_tier_name(tier)) + " (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)");
  }
}

// An empty result means the length and magic prefix fit; nothing after the prefix is examined.
// Length is tested first because the comparison reads eight bytes without a bound of its own.
std::optional<std::string> at_rest_envelope_fault(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 8> kMagic = {'F', 'N', 'B', 'L', 'O', 'B', 0x01, 0x00};
  if (bytes.size() < kAtRestHeaderBytes) {
    return "body is " + std::to_string(bytes.size()) + " bytes, shorter than the " +
           std::to_string(kAtRestHeaderBytes) + "-byte envelope header";
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return std::string("body does not carry the at-rest envelope magic prefix");
  }
  return std::nullopt;
}

std::string quoted_debug(std::string_view value) {
  return base::quoted_debug(value, base::DebugEscapes::kUnicodeControls);
}

std::string score_text(double value) {
  // Fixed notation has no exponent: the largest double takes 309 digits and the smallest run past
  // 320 decimals. 400 characters hold them all, so the conversion cannot run out of room.
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + quoted_debug(*value) + ")" : std::string("None");
}

}  // namespace fenra::federation::blob
