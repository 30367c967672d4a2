/*
 * Turns a platform, entity kind and id into a tagged SHA-256 subject string, and reads such a
 * string back into its 32 digest bytes. Encoding checks the parts, joins them with colons and
 * hashes the result; the triple form only splits its text and hands the parts on, so both entry
 * points apply the same rules. Parsing checks the form alone, since the digest cannot show which
 * triple it came from. Input is refused by exception, never repaired, and no state is kept between
 * calls.
 */
#include "fenra/verify/canonical_subject.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::verify {

// Builds the errors whose kind and display text say everything; their detail stays empty, unlike
// that of malformed_triple.
struct CanonicalSubjectErrors {
  static CanonicalSubjectError make(CanonicalSubjectError::Kind kind, std::string display) {
    return CanonicalSubjectError(kind, {}, std::move(display));
  }
};

namespace {

using Kind = CanonicalSubjectError::Kind;

constexpr std::string_view kCanonicalPrefix = "canonical:";

[[noreturn]] void refuse(std::string message) {
  throw CanonicalSubjectError::malformed_triple(std::move(message));
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_component_char(char c) { return is_lower_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// Covers C0, DEL and C1. It takes a decoded code point because single bytes would mislead: U+00C0
// is encoded as C3 80, and its second byte alone would look like a C1 control.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The id is hashed exactly as given, so a stray space would yield a different subject. Colons are
// allowed here, unlike in the other two components.
void check_id(std::string_view id) {
  if (id.empty()) refuse("id must be non-empty (VR 2.3.2.1)");
  if (base::leading_unicode_white(id) != 0 || base::trailing_unicode_white(id) != 0) {
    refuse("id must not have leading/trailing whitespace \u2014 reject, never trim (VR 2.3.2.1)");
  }
  // One pass: whichever offending character comes first decides the message.
  for (std::size_t at = 0; at < id.size();) {
    const base::Utf8Char c = base::utf8_char_at(id, at);
    if (is_control(c.code_point)) {
      refuse("id must not contain C0/C1 control characters (VR 2.3.2.1)");
    }
    if (c.code_point == 0xFEFF) refuse("id must not contain U+FEFF (VR 2.3.2.1)");
    at += c.length;
  }
}

}  // namespace

CanonicalSubjectError::CanonicalSubjectError(Kind kind, std::string detail, std::string display)
    : base::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

// The display text is built first, while the message is still intact; the message itself is then
// moved into the detail.
CanonicalSubjectError CanonicalSubjectError::malformed_triple(std::string message) {
  std::string display = "malformed subject triple: " + message;
  return CanonicalSubjectError(Kind::MalformedTriple, std::move(message), std::move(display));
}

void check_subject_component(std::string_view name, std::string_view value) {
  const std::string named(name);
  if (value.empty()) refuse(named + " must be non-empty");
  // A non-ASCII first byte is not [a-z0-9]; a non-ASCII later byte is not in the set either, so
  // byte tests judge whole characters here.
  if (!is_lower_alnum(value.front())) refuse(named + " must start with [a-z0-9] (VR 2.3.2.1)");
  for (const char c : value) {
    if (!is_component_char(c)) refuse(named + " must match [a-z0-9][a-z0-9._-]* (VR 2.3.2.1)");
  }
}

std::string encode_subject(std::string_view platform, std::string_view entity_kind,
                           std::string_view id) {
  check_subject_component("platform", platform);
  check_subject_component("entity_kind", entity_kind);
  check_id(id);
  std::string triple;
  triple.reserve(platform.size() + entity_kind.size() + id.size() + 2);
  // Neither leading component can contain a colon, so the first two colons mark the boundaries and
  // different triples cannot join into the same text.
  triple.append(platform).append(1, ':').append(entity_kind).append(1, ':').append(id);
  const auto digest = crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(triple.data()), triple.size()});
  return std::string(kCanonicalSubjectTag) + base::hex_encode(digest);
}

std::string encode_subject_triple(std::string_view triple) {
  const std::size_t first = triple.find(':');
  // A missing first colon is carried over as npos, so the single test below covers both none and
  // one.
  const std::size_t second = first == std::string_view::npos ? first : triple.find(':', first + 1);
  if (second == std::string_view::npos) {
    refuse("expected {platform}:{entity_kind}:{id} (at least two ':')");
  }
  // Everything after the second colon is the id: "a:b:c:d" gives platform "a", entity kind "b" and
  // id "c:d".
  return encode_subject(triple.substr(0, first), triple.substr(first + 1, second - first - 1),
                        triple.substr(second + 1));
}

// The checks run from the prefix inward, and the first failure decides the error kind.
std::array<std::uint8_t, 32> parse_canonical_subject(std::string_view subject) {
  if (!subject.starts_with(kCanonicalPrefix)) {
    // Hex of either case counts here, so an uppercase bare digest also gets the more specific
    // error; any other length falls through to Untagged.
    if (subject.size() == 64 && std::all_of(subject.begin(), subject.end(), is_hex)) {
      throw CanonicalSubjectErrors::make(
          Kind::BareHex,
          "bare hex subject is not admissible (VR 2.3.2.1): it is indistinguishable from a "
          "key_id \u2014 use canonical:sha256:<hex>");
    }
    throw CanonicalSubjectErrors::make(Kind::Untagged,
                                       "subject is not tagged canonical:sha256:<hex>");
  }
  const std::string_view rest = subject.substr(kCanonicalPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) refuse("expected canonical:{alg}:{hex}");
  const std::string_view algorithm = rest.substr(0, colon);
  // Further colons stay in the digest: "canonical:sha256:ab:cd" leaves "ab:cd" and is refused for
  // its length of 5.
  const std::string_view digest = rest.substr(colon + 1);
  if (algorithm != "sha256") {
    throw CanonicalSubjectErrors::make(
        Kind::UnsupportedAlgorithm,
        "canonical subject algorithm " +
            base::quoted_debug(algorithm, base::DebugEscapes::kUnicodeControls) +
            " is not supported (only sha256)");
  }
  if (digest.size() != 64) {
    throw CanonicalSubjectErrors::make(Kind::DigestLength,
                                       "canonical subject digest must be 64 hex chars, got " +
                                           std::to_string(digest.size()));
  }
  // Accepting uppercase would give one digest several spellings, and subjects compared as text
  // would then differ.
  if (!std::all_of(digest.begin(), digest.end(), is_lower_hex)) {
    throw CanonicalSubjectErrors::make(Kind::DigestNotLowerHex,
                                       "canonical subject digest must be lowercase hex");
  }
  const std::vector<std::uint8_t> decoded = base::hex_decode(digest);
  std::array<std::uint8_t, 32> bytes{};
  // The length and alphabet checks above make this copy fit: 64 hex digits decode to exactly 32
  // bytes.
  std::copy(decoded.begin(), decoded.end(), bytes.begin());
  return bytes;
}

}  // namespace fenra::verify
