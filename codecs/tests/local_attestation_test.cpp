/*
 * Pins how attestation inputs and paging cursors are read from JSON, and how cursors are written
 * back. Inputs are read from object and array texts that must yield equal records, with defaults
 * filled in for what is left out. Cursors pass through a text reader, a reader over parsed values
 * and a writer, and an optional layer on top maps null to no cursor. Refusals are compared by
 * message: without the position for inputs, with it for cursor texts.
 */
#include "fenra/codecs/local_attestation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::AttestationCursor;
using records::LocalAttestationInput;
using test_support::error_of;

std::string input_error(const std::string& text) {
  return error_of([&] { read_local_attestation_input_text(text); });
}

// Holds the three required members and nothing else. The refusal cases extend it by cutting off
// its last character, so it has to stay an object ending in a bare closing brace.
const std::string kMinimal =
    R"({"attesting_key_id":"occ","attestation_type":"session","attestation_envelope":{"dimension":"d"}})";

// Absent members do not all become nullopt: the scope becomes "self" and the subject list becomes
// empty, while the seven optionals checked together stay unset.
TEST(LocalAttestationInputCodec, MinimalObjectTakesTheDefaults) {
  LocalAttestationInput in = read_local_attestation_input_text(kMinimal);
  EXPECT_EQ(in.attesting_key_id, "occ");
  EXPECT_EQ(in.attestation_type, "session");
  EXPECT_EQ(in.attestation_envelope.dimension, "d");
  EXPECT_EQ(in.cohort_scope, "self");
  EXPECT_TRUE(in.subject_key_ids.empty());
  EXPECT_FALSE(in.attestation_id || in.attested_key_id || in.weight || in.expires_at ||
               in.scrub_signature_classical || in.scrub_signature_pqc);
}

TEST(LocalAttestationInputCodec, EveryMemberInBothForms) {
  // Mixes in looser input on purpose: an integer weight, a date with a space instead of T, and an
  // unknown member `ignored` that must be skipped. The array form below has no place for `ignored`
  // and still has to compare equal.
  const std::string object =
      R"({"attestation_id":"a","attesting_key_id":"occ","attested_key_id":"k",)"
      R"("attestation_type":"t","weight":1,"expires_at":"2026-01-01 02:00:00+02:00",)"
      R"("attestation_envelope":{"dimension":"d","kept":[1.0]},"subject_key_ids":["s"],)"
      R"("cohort_scope":"family","scrub_signature_classical":"c","scrub_signature_pqc":"p",)"
      R"("ignored":{"x":1}})";
  LocalAttestationInput in = read_local_attestation_input_text(object);
  EXPECT_EQ(in.weight, 1.0);
  // 02:00 at offset +02:00 is 00:00 UTC, so the offset is applied when reading and the instants
  // compare equal.
  EXPECT_EQ(in.expires_at, base::parse_rfc3339("2026-01-01T00:00:00Z"));
  // Envelope members without a field of their own land in `extra`. The number has to come back as
  // 1.0, not 1, so its floating-point form survives the read.
  EXPECT_EQ(json::write_compact(in.attestation_envelope.extra.at("kept")), "[1.0]");
  EXPECT_EQ(in.cohort_scope, "family");
  EXPECT_EQ(read_local_attestation_input_text(
                R"(["a","occ","k","t",1,"2026-01-01T00:00:00Z",{"dimension":"d","kept":[1.0]},)"
                R"(["s"],"family","c","p"])"),
            in);

  // Seven elements: the trailing four take their defaults.
  in = read_local_attestation_input_text(
      R"([null,"occ",null,"session",null,null,{"dimension":"d"}])");
  EXPECT_EQ(in, read_local_attestation_input_text(kMinimal));
}

TEST(LocalAttestationInputCodec, Refusals) {
  struct Case {
    std::string input;
    std::string error;  // without the position
  };
  // Drops the closing brace of kMinimal, then appends a comma, the member and a new brace. With
  // `"weight":"1"` the text ends in `,"weight":"1"}`, so the added member is the sole reason for
  // the refusal.
  auto with = [](const std::string& member) {
    return kMinimal.substr(0, kMinimal.size() - 1) + "," + member + "}";
  };
  // A default covers an absent member, not a null one, so null for `cohort_scope` or
  // `subject_key_ids` is refused. A repeated member is refused even when both values are the same.
  // The envelope has no array form, unlike the record around it. In the length messages,
  // `[null,"occ"]` reports 3 because index 2 is optional and index 3, the type, is the first
  // required element not found; six elements report 6, the envelope's index. A twelfth element is
  // trailing characters, not a length error.
  const Case cases[] = {
      {with(R"("cohort_scope":null)"), "invalid type: null, expected a string"},
      {with(R"("subject_key_ids":null)"), "invalid type: null, expected a sequence"},
      {with(R"("weight":"1")"), "invalid type: string \"1\", expected f64"},
      {with(R"("expires_at":"tomorrow")"), "input contains invalid characters"},
      {with(R"("cohort_scope":"a","cohort_scope":"a")"), "duplicate field `cohort_scope`"},
      {R"({"attesting_key_id":"occ","attestation_type":"t","attestation_envelope":null})",
       "invalid type: null, expected struct EnvelopeCore"},
      {R"({"attesting_key_id":"occ","attestation_type":"t","attestation_envelope":["d"]})",
       "invalid type: sequence, expected struct EnvelopeCore"},
      {R"([null,"occ",null,"t",null,null,[]])",
       "invalid type: sequence, expected struct EnvelopeCore"},
      {R"({"attesting_key_id":"occ","attestation_type":"t"})",
       "missing field `attestation_envelope`"},
      {R"({"attestation_type":"t","attestation_envelope":{}})", "missing field `attesting_key_id`"},
      {R"([null,"occ",null,"t",null,null])",
       "invalid length 6, expected struct LocalAttestationInput with 11 elements"},
      {R"([null,"occ"])",
       "invalid length 3, expected struct LocalAttestationInput with 11 elements"},
      {R"([null,"occ",null,"t",null,null,{},[],"self",null,null,1])", "trailing characters"},
      {R"({"attesting_key_id":"occ","attestation_type":"t","attestation_envelope":{"scope":1}})",
       "data did not match any variant of untagged enum ScopeSet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string error = input_error(c.input);
    // Cuts the message at the last " at line ", which keeps the table free of columns. A message
    // without a position gives npos and is compared whole.
    EXPECT_EQ(error.substr(0, error.rfind(" at line ")), c.error);
  }
}

// The instant is normalised on the way through: offset +00:00 is read and Z is written, so the
// written text differs from the array's own timestamp yet reads back to an equal cursor.
TEST(AttestationCursorCodec, ReadsBothFormsAndWritesTheObject) {
  const AttestationCursor cursor =
      read_attestation_cursor_text(R"(["v1","2026-01-01T00:00:00+00:00","a"])");
  const std::string written =
      R"({"version":"v1","last_asserted_at":"2026-01-01T00:00:00Z","last_attestation_id":"a"})";
  EXPECT_EQ(write_attestation_cursor(cursor), written);
  EXPECT_EQ(read_attestation_cursor_text(written), cursor);
  EXPECT_EQ(read_attestation_cursor(json::parse(written)), cursor);

  // The version is carried, not judged: the list operations refuse it.
  EXPECT_EQ(
      read_attestation_cursor_text(
          R"({"version":"v2","last_asserted_at":"2026-01-01t00:00:00.5Z","last_attestation_id":"b","x":0})")
          .version,
      "v2");
}

// Null stands for no cursor in the text reader, the value reader and the writer alike. Blanks
// around the null are allowed.
TEST(AttestationCursorCodec, OptionalCursorIsNullForTheFirstPage) {
  EXPECT_FALSE(read_optional_attestation_cursor_text(" null "));
  EXPECT_FALSE(read_optional_attestation_cursor(json::Value(nullptr)));
  EXPECT_EQ(write_optional_attestation_cursor(std::nullopt), "null");
  const auto cursor = read_optional_attestation_cursor_text(R"(["v1","2026-01-01T00:00:00Z","a"])");
  // Must be fatal: the cursor is dereferenced further down.
  ASSERT_TRUE(cursor);
  EXPECT_EQ(
      write_optional_attestation_cursor(cursor),
      R"({"version":"v1","last_asserted_at":"2026-01-01T00:00:00Z","last_attestation_id":"a"})");
  // The plain and the optional codec share one form: what write_attestation_cursor produces is
  // accepted by the optional reader.
  EXPECT_EQ(read_optional_attestation_cursor(json::parse(write_attestation_cursor(*cursor))),
            cursor);
}

TEST(AttestationCursorCodec, Refusals) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Columns point at where reading stopped. The fourth array element starts at column 34, which is
  // the position reported for it. The timestamp without an offset ends too early, and column 27 is
  // its closing quote.
  const Case cases[] = {
      {R"({"version":"v1"})", "missing field `last_asserted_at` at line 1 column 16"},
      {R"(["v1","2026-01-01T00:00:00Z"])",
       "invalid length 2, expected struct AttestationCursor with 3 elements at line 1 column 29"},
      {R"(["v1","2026-01-01T00:00:00Z","a","b"])", "trailing characters at line 1 column 34"},
      {R"(["v1","2026-01-01T00:00:00","a"])", "premature end of input at line 1 column 27"},
      {R"(["v1",1,"a"])",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 7"},
      {"null", "invalid type: null, expected struct AttestationCursor at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of([&] { read_attestation_cursor_text(c.input); }), c.error);
  }
  // Null is accepted as a value, but the text reader still requires the input to end there; x is
  // the sixth character.
  EXPECT_EQ(error_of([] { read_optional_attestation_cursor_text("null x"); }),
            "trailing characters at line 1 column 6");
  // The value reader works on an already parsed tree, so its message carries no line or column.
  EXPECT_EQ(error_of([] { read_attestation_cursor(json::parse(R"(["v1","t","a"])")); }),
            "input contains invalid characters");
}

}  // namespace
}  // namespace fenra::codecs
