#pragma once

// Canonical subjects: an entity of any platform named by the triple
// {platform}:{entity_kind}:{id}, written as "canonical:sha256:" and the lower-case hexadecimal
// SHA-256 of the triple's UTF-8 bytes, a form no key id can take. Encoding checks the triple's
// grammar (VR 2.3.2.1) and refuses, never repairs; parsing classifies a subject text a caller
// already holds. Pure functions: no store, no clock, no state between calls.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::verify {

inline constexpr std::string_view kCanonicalSubjectTag = "canonical:sha256:";

class CanonicalSubjectError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    BareHex,               // 64 hex digits without the tag
    Untagged,              // any other text without the tag
    UnsupportedAlgorithm,  // tagged, the algorithm is not "sha256"
    DigestLength,          // tagged, the digest is not 64 bytes long
    DigestNotLowerHex,     // tagged, the digest holds something other than 0-9 and a-f
    MalformedTriple,       // a grammar rule broken, or no ":" where one must be
  };

  // "malformed subject triple: {message}"
  static CanonicalSubjectError malformed_triple(std::string message);

  Kind kind() const noexcept { return kind_; }
  // MalformedTriple: the rule message after the prefix; the other kinds: empty.
  const std::string& detail() const noexcept { return detail_; }

 private:
  friend struct CanonicalSubjectErrors;
  CanonicalSubjectError(Kind kind, std::string detail, std::string display);

  Kind kind_;
  std::string detail_;
};

// Checks `platform` or `entity_kind` (named by `name` in the message) against
// [a-z0-9][a-z0-9._-]*. Throws CanonicalSubjectError (MalformedTriple).
void check_subject_component(std::string_view name, std::string_view value);

// "canonical:sha256:<64 lower-case hex>" of "{platform}:{entity_kind}:{id}", the parts exactly
// as given. Throws CanonicalSubjectError (MalformedTriple) with the first broken rule.
std::string encode_subject(std::string_view platform, std::string_view entity_kind,
                           std::string_view id);

// Splits `triple` at its first two ':' (the id keeps any further ':') and encodes the parts.
std::string encode_subject_triple(std::string_view triple);

// The 32-byte digest of a canonical subject text. Throws CanonicalSubjectError of the kind that
// tells why `subject` is not one.
std::array<std::uint8_t, 32> parse_canonical_subject(std::string_view subject);

}  // namespace fenra::verify
