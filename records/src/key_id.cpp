#include "fenra/records/key_id.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstddef>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::records {
namespace {

constexpr std::size_t kFingerprintChars = 10;

bool is_ascii_alnum(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Builds the slug one lower-cased character at a time. A separator is only remembered; it is
// written when the next kept character arrives, so runs collapse to one hyphen and none is
// ever leading or trailing.
class SlugBuilder {
 public:
  void push(UChar32 lowered) {
    if (!is_ascii_alnum(lowered)) {
      pending_separator_ = true;
      return;
    }
    if (pending_separator_ && !slug_.empty()) slug_.push_back('-');
    pending_separator_ = false;
    slug_.push_back(ascii_lower(static_cast<char>(lowered)));
  }
  const std::string& slug() const { return slug_; }

 private:
  std::string slug_;
  bool pending_separator_ = false;
};

// The full lower-case mapping of one code point (which may yield several, e.g. U+0130 gives
// "i" and U+0307), taken per code point, without the context-dependent rules, in the root
// locale. Each resulting code point goes to the builder.
void push_lowered(SlugBuilder& builder, UChar32 c) {
  if (c < 0x80) {
    builder.push(c);
    return;
  }
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);  // c is a scalar value: U8_NEXT yields no other
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t out_len = u_strToLower(out, 8, in, in_len, "", &status);
  if (U_FAILURE(status) || out_len > 8) {
    // No lower-case mapping is longer than three code units; treat the impossible as a
    // separator rather than guess.
    builder.push(U_SENTINEL);
    return;
  }
  for (int32_t i = 0; i < out_len;) {
    UChar32 lowered;
    U16_NEXT(out, i, out_len, lowered);
    builder.push(lowered);
  }
}

}  // namespace

std::string format_key_id(std::string_view label, std::span<const std::uint8_t, 32> public_key) {
  const auto digest = crypto::sha256(public_key);
  std::string fingerprint = base::base32_encode(digest).substr(0, kFingerprintChars);
  for (char& c : fingerprint) c = ascii_lower(c);

  SlugBuilder builder;
  const auto* bytes = reinterpret_cast<const uint8_t*>(label.data());
  const auto length = static_cast<int32_t>(label.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);  // a malformed sequence yields a negative c
    push_lowered(builder, c < 0 ? U_SENTINEL : c);
  }

  const std::string& slug = builder.slug();
  if (slug.empty()) return "id-" + fingerprint;
  return slug + "-" + fingerprint;
}

bool key_id_matches_pubkey(std::string_view key_id, std::span<const std::uint8_t, 32> public_key) {
  // The empty label gives "id-" and the fingerprint.
  const std::string own = format_key_id("", public_key);
  if (own.size() < 3 || !own.starts_with("id-")) return false;
  const std::string_view expected = std::string_view(own).substr(3);
  const std::size_t hyphen = key_id.rfind('-');
  if (hyphen == std::string_view::npos) return false;
  return key_id.substr(hyphen + 1) == expected;
}

}  // namespace fenra::records
