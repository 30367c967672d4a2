#pragma once

// The two canonical writers and the validator of the canonical rules.
//
// The escaped form (write_canonical_json and friends) is the system's own canonical writer: pure
// ASCII output, keys ordered by the bytes of their UTF-8 encoding, numbers written as the exact
// text the value holds. Row hashes and audit entry hashes/signatures are made over it.
//
// The RFC 8785 form (jcs_*) is the JSON Canonicalization Scheme: keys ordered by UTF-16 code
// units, strings as UTF-8 with only the required escapes, numbers re-read as doubles and written
// in the ECMAScript shortest form. Signing preimages of envelopes, edge messages and signed
// records are made over it.
//
// The two give the same bytes only for values holding printable ASCII text and plain integers
// below 2^53; stored hashes and signatures depend on the form they were made with, so neither
// may stand in for the other.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
namespace fenra::base::json {

class Value;
class Object;

// ---- escaped form --------------------------------------------------------------------------

// Appends the escaped form of `value`. Cannot fail. Strings are taken as UTF-8; a malformed
// sequence (which the reader never produces) is written as U+FFFD rather than failing.
void write_canonical_json(std::string& out, const Value& value);

// Appends `object` in the escaped form, leaving out the top-level entries whose keys equal one of
// `leave_out` (whole byte strings; at most two keys are expected). Nested objects are whole.
void write_canonical_object(std::string& out, const Object& object,
                            std::span<const std::string_view> leave_out);

// Appends one string literal in the escaped form.
void write_canonical_string(std::string& out, std::string_view text);

// The escaped form of `value`; when it is an object, its top-level `signature` and
// `signature_pqc` entries are left out. Never fails.
std::string canonical_json_unsigned(const Value& value);

// ---- RFC 8785 form -------------------------------------------------------------------------

// A value that has no RFC 8785 form: a number whose text does not give a finite double, or a
// string or key that is not valid UTF-8. `cause()` is the {cause} part of the display text.
class JcsError : public Error {
 public:
  enum class Kind {
    // Raised by jcs_canonicalize: "JCS canonicalization failed: {cause}".
    Canonicalization,
    // Raised by jcs_canonical_bytes{,_unsigned}, wrapping the above: "jcs (rfc 8785): {cause}",
    // where the cause is the canonicalization failure's text.
    Rfc8785,
  };

  static JcsError canonicalization_failed(std::string cause);
  static JcsError rfc8785(const JcsError& inner);

  Kind kind() const noexcept { return kind_; }
  const std::string& cause() const noexcept { return cause_; }

 private:
  JcsError(Kind kind, std::string cause, std::string message);

  Kind kind_;
  std::string cause_;
};

// RFC 8785 bytes of `value`. Throws JcsError (Kind::Canonicalization).
std::string jcs_canonicalize(const Value& value);

// RFC 8785 bytes of the whole value. Throws JcsError (Kind::Rfc8785).
std::string jcs_canonical_bytes(const Value& value);

// RFC 8785 bytes of `value` with its top-level `signature` and `signature_pqc` entries left out
// when it is an object (an object holding nothing else gives `{}`); any other value is taken
// whole. Throws JcsError (Kind::Rfc8785).
std::string jcs_canonical_bytes_unsigned(const Value& value);

// RFC 8785 bytes of the JSON document `text`: the bytes jcs_canonicalize(parse(text)) gives,
// made while reading it, with no tree. Throws ParseError when `text` is not one JSON value, else
// JcsError (Kind::Canonicalization) as jcs_canonicalize would.
std::string jcs_canonical_from_text(std::string_view text);

// The bytes jcs_canonical_bytes_unsigned gives for `object` with its members named `key` replaced
// by one holding the document `text` (added when there is none), with no tree of the document.
// Throws ParseError when `text` is not one JSON value, else JcsError (Kind::Rfc8785).
std::string jcs_canonical_object_unsigned_with(const Object& object, std::string_view key,
                                               std::string_view text);

// ---- canonical-form validator --------------------------------------------------------------

// One refusal of the canonical rules for timestamps, hex and `signed_at`.
class CanonicalFormError : public Error {
 public:
  enum class Kind { InvalidDatetime, InvalidHex, SignedAtInFuture };

  // "MRG §0.5 invalid datetime: {value} — {reason}"
  static CanonicalFormError invalid_datetime(std::string value, std::string reason);
  // "MRG §0.6 invalid hex: {value} — {reason}"
  static CanonicalFormError invalid_hex(std::string value, std::string reason);
  // "MRG §0.7 signed_at in future: {value} ({secs}s ahead of now)"
  static CanonicalFormError signed_at_in_future(std::string value, std::int64_t secs_ahead);

  Kind kind() const noexcept { return kind_; }
  // "canonicalization_timestamp", "canonicalization_hex" or "signed_at_in_future".
  std::string_view kind_token() const noexcept;
  // The previewed offending text (see value_preview).
  const std::string& value() const noexcept { return value_; }
  // Empty for SignedAtInFuture.
  const std::string& reason() const noexcept { return reason_; }
  // Zero unless SignedAtInFuture.
  std::int64_t secs_ahead() const noexcept { return secs_ahead_; }

 private:
  CanonicalFormError(Kind kind, std::string value, std::string reason, std::int64_t secs,
                     std::string message);

  Kind kind_;
  std::string value_;
  std::string reason_;
  std::int64_t secs_ahead_;
};

// How far ahead of `now` a `signed_at` may lie in the walk.
inline constexpr std::int64_t kSignedAtMaxAheadSeconds = 300;

// Walks `value` depth first (array elements in order, object entries in byte order of their
// keys) and throws the first refusal as CanonicalFormError. Which check a string gets depends on
// its key: the datetime keys and keys ending in `_at` are timestamps (`signed_at` also may not be
// more than kSignedAtMaxAheadSeconds after `now`), keys ending in `_hex` or containing `hash`
// are hex, keys containing `signature` are hex when the value looks like hex. Changes nothing;
// never runs on its own as part of canonicalization.
void validate_canonical_form(const Value& value, Instant now);

// Throws unless `text` is lower-case hex of whole bytes; the empty text passes.
void validate_hex(std::string_view text);

// Throws unless `text` is exactly YYYY-MM-DDTHH:MM:SS.sssZ with valid calendar values.
void validate_canonical_datetime(std::string_view text);

// Throws when `text` (read as RFC 3339) lies more than `max_ahead_seconds` after `now`; exactly
// that far ahead passes. A text that does not read is an invalid datetime.
void check_signed_at_not_future(std::string_view text, Instant now, std::int64_t max_ahead_seconds);

// `text` itself when it holds at most 128 characters, else its first 128 characters and "…".
std::string value_preview(std::string_view text);

}  // namespace fenra::base::json
