// The envelope member readers of the occurrence-plane admissions and the small routines beside
// them: each refusal's kind and exact text, and the values they give back.

#include "fenra/federation/admission/envelope_readers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Value;
using records::FederationError;

// Parses a literal into an envelope. The result is a value, so it can be passed directly to a
// reader inside the lambdas below.
Value json(std::string_view text) { return base::json::parse(text); }

// Runs the call and returns the text of its refusal. The error kind is checked here, so callers
// compare just the wording. If nothing is thrown the test is marked failed but goes on, and the
// empty string returned then fails the caller's text check as well. Exceptions of other types pass
// through.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument") << error.what();
    return error.what();
  }
  ADD_FAILURE() << "admitted";
  return {};
}

// Each reader puts a fixed record kind in its message: the optional string reader says
// transport_destination, the required string reader identity_occurrence, and the instant reader
// identity_occurrence_revocation. The member's name comes from the caller.
TEST(EnvelopeReaders, RefuseNamingTheRecordKindAndTheMember) {
  const std::string invalid = "invalid argument: ";
  struct Case {
    const char* name;
    // Stored as a function so that the throw happens in the loop, under the case's trace, and not
    // while the table is being built.
    std::function<void()> call;
    std::string text;
  };
  // For a required member, absent, null and wrongly typed values share one text, `missing string
  // field`. An array that contains the member's name as an element does not count as having it,
  // and `Device_class` does not match `device_class`. An instant given as a number gets that same
  // text, since a string is expected before any parsing.
  const std::vector<Case> cases = {
      {"optional text that is a boolean",
       [] { optional_envelope_string(json(R"({"retired_at":true})"), "retired_at"); },
       "signed transport_destination envelope `retired_at` must be a string"},
      {"optional text that is a number",
       [] { optional_envelope_string(json(R"({"retired_at":1})"), "retired_at"); },
       "signed transport_destination envelope `retired_at` must be a string"},
      {"required text of an array envelope",
       [] { require_envelope_string(json(R"(["device_class"])"), "device_class"); },
       "signed identity_occurrence envelope missing string field `device_class`"},
      {"required text absent",
       [] { require_envelope_string(json(R"({"Device_class":"phone"})"), "device_class"); },
       "signed identity_occurrence envelope missing string field `device_class`"},
      {"required text null",
       [] { require_envelope_string(json(R"({"device_class":null})"), "device_class"); },
       "signed identity_occurrence envelope missing string field `device_class`"},
      {"required text that is an object",
       [] { require_envelope_string(json(R"({"device_class":{}})"), "device_class"); },
       "signed identity_occurrence envelope missing string field `device_class`"},
      {"required instant absent", [] { require_envelope_instant(json(R"({})"), "revoked_at"); },
       "signed identity_occurrence_revocation envelope missing string field `revoked_at`"},
      {"required instant that is a number",
       [] { require_envelope_instant(json(R"({"revoked_at":1767225600})"), "revoked_at"); },
       "signed identity_occurrence_revocation envelope missing string field `revoked_at`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.call), invalid + c.text);
  }
}

TEST(EnvelopeReaders, GiveValuesAsTheyStand) {
  // An optional member gives none when it is null or absent, or when the envelope is not an
  // object; the required reader refuses the same three situations.
  EXPECT_EQ(optional_envelope_string(json(R"({"retired_at":null})"), "retired_at"), std::nullopt);
  EXPECT_EQ(optional_envelope_string(json(R"({})"), "retired_at"), std::nullopt);
  EXPECT_EQ(optional_envelope_string(json(R"([1])"), "retired_at"), std::nullopt);
  // Strings come back with their spaces and letter case untouched, so normalising them is left to
  // the caller.
  EXPECT_EQ(optional_envelope_string(json(R"({"retired_at":" x "})"), "retired_at"), " x ");
  EXPECT_EQ(require_envelope_string(json(R"({"device_class":" Phone"})"), "device_class"),
            " Phone");

  // Midnight at +02:00 is 22:00 UTC on the day before, so the offset is applied and the two texts
  // compare as one instant.
  EXPECT_EQ(
      require_envelope_instant(json(R"({"revoked_at":"2026-01-01T00:00:00+02:00"})"), "revoked_at"),
      base::parse_rfc3339("2025-12-31T22:00:00Z"));
  // Nine fraction digits survive in full, down to the nanosecond.
  EXPECT_EQ(require_envelope_instant(json(R"({"revoked_at":"2026-01-01T00:00:00.123456789Z"})"),
                                     "revoked_at")
                .nanos,
            123456789u);
  // A bare date is a string, so it passes the type check and fails at the parsing step, which has
  // a different message from a missing field.
  const std::string day_only = refusal_of(
      [] { require_envelope_instant(json(R"({"revoked_at":"2026-01-01"})"), "revoked_at"); });
  // Compared by its beginning, as the parser's own detail follows the colon.
  EXPECT_TRUE(
      day_only.starts_with("invalid argument: signed identity_occurrence_revocation "
                           "envelope `revoked_at` not RFC-3339: "))
      << day_only;

  // The first argument is the member's name and serves the refusal text. 01:30 at +01:30 is
  // midnight UTC.
  EXPECT_EQ(parse_envelope_instant("asserted_at", "2026-01-01T01:30:00+01:30"),
            base::parse_rfc3339("2026-01-01T00:00:00Z"));
  const std::string unparsable =
      refusal_of([] { parse_envelope_instant("retired_at", "yesterday"); });
  EXPECT_TRUE(unparsable.starts_with(
      "invalid argument: signed transport_destination envelope `retired_at` not RFC-3339: "))
      << unparsable;
}

// Sixty-four hex digits make 32 bytes, and a text of `a` digits gives 0xaa in each of them.
TEST(ModerationSubjectDigest, ReadsOnlySixtyFourLowercaseHexDigits) {
  const std::string lower(64, 'a');
  const auto digest =
      moderation_subject_digest(json(R"({"subject_sha256_ed25519_raw":")" + lower + "\"}"));
  // Must stop the test when there is no digest, because the next line dereferences it.
  ASSERT_TRUE(digest.has_value());
  for (std::uint8_t byte : *digest) EXPECT_EQ(byte, 0xaa);
  // A missing member or an envelope that is not an object means there is no digest, which is not
  // an error. A member that is present but null is refused, as the table below shows.
  EXPECT_EQ(moderation_subject_digest(json(R"({"other":1})")), std::nullopt);
  EXPECT_EQ(moderation_subject_digest(json(R"("not an object")")), std::nullopt);

  const std::string prefix =
      "invalid argument: moderation_subject_digest_malformed: `subject_sha256_ed25519_raw` ";
  const std::string upper(64, 'A');
  const std::string short_text(63, 'a');
  struct Case {
    const char* name;
    // Holds raw JSON, quotes included for strings, so that null and a number can stand in the same
    // place.
    std::string member;  // as written in the envelope
    std::string text;
  };
  // A string of the wrong form appears twice in the refusal, first as the JSON value and then
  // inside the explanation. Values that are not strings appear once, as written. Uppercase digits
  // are refused, not converted, and 63 digits are one short.
  const std::vector<Case> cases = {
      {"uppercase digits", '"' + upper + '"',
       '"' + upper + "\": \"" + upper +
           "\" is not a sha256_ed25519_raw digest (64 lowercase hex digits) (FenraPersist#784)"},
      {"63 digits", '"' + short_text + '"',
       '"' + short_text + "\": \"" + short_text +
           "\" is not a sha256_ed25519_raw digest (64 lowercase hex digits) (FenraPersist#784)"},
      {"null", "null", "null: not a string (FenraPersist#784)"},
      {"number", "1", "1: not a string (FenraPersist#784)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        refusal_of([&] {
          // Closes the object around the member: `null` gives {"subject_sha256_ed25519_raw":null}.
          moderation_subject_digest(json(R"({"subject_sha256_ed25519_raw":)" + c.member + "}"));
        }),
        prefix + c.text);
  }
}

// The function returns the error instead of throwing it, so the caller decides when to throw. The
// key id and the reason are kept as separate payload fields and the reason is also worked into the
// text.
TEST(CanonicalWithdrawalAuthorityRefusal, CarriesTheSubjectAndTheReason) {
  const FederationError error = canonical_withdrawal_authority_refusal("key-1", "no seats");
  EXPECT_EQ(error.kind_token(), "canonical_withdrawal_authority_invalid");
  const auto* payload =
      std::get_if<records::federation_error::CanonicalWithdrawalAuthorityInvalid>(&error.payload());
  // The payload is a variant, and a null pointer here means it holds another alternative; stopping
  // keeps the next lines from dereferencing it.
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->key_id, "key-1");
  EXPECT_EQ(payload->reason, "no seats");
  EXPECT_NE(std::string(error.what()).find("refused — invalid accord authority: no seats"),
            std::string::npos)
      << error.what();
}

}  // namespace
}  // namespace fenra::federation::admission
