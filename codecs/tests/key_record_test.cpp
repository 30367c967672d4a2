/*
 * Pins the key record codec across its text, byte, parsed-value and embedded-reader entry points.
 * Most tests build an object from a shared string of required members, edit that text, read it,
 * and compare the record or the text written back. Because the shared members already stand in the
 * order and form the writer uses, written output can be compared as a whole string. Refusals are
 * compared by message, and the array form is checked for how few and how many elements it takes.
 */
#include "fenra/codecs/key_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::KeyRecord;

// The twelve required fields, in table order.
const std::string kRequired =
    R"("key_id":"A1","pubkey_ed25519_base64":"ed","algorithm":"hybrid",)"
    R"("identity_type":"canonical,node","identity_ref":"A1","valid_from":"2026-06-23T03:16:34Z",)"
    R"("registration_envelope":{"key_id":"A1"},"original_content_hash":"ab",)"
    R"("scrub_signature_classical":"sig","scrub_key_id":"A1",)"
    R"("scrub_timestamp":"2026-06-23T03:16:34.500Z","persist_row_hash":"")";

std::string object(const std::string& members) { return "{" + members + "}"; }

// Gives the full error text, position included, or an empty string when the read succeeds. Callers
// therefore cut off the position or compare a prefix, and an empty result means the text was
// accepted.
std::string read_error(const std::string& text) {
  try {
    read_key_record_text(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(KeyRecordCodec, RequiredOnlyIsWrittenWithRolesAndNothingElse) {
  KeyRecord record = read_key_record_text(object(kRequired));
  // Absent roles are still written, as an empty array, whereas absent optionals and an empty
  // additional_scrubs list leave no member behind.
  EXPECT_EQ(write_key_record(record), object(kRequired + R"(,"roles":[])"));
  EXPECT_FALSE(record.pubkey_ml_dsa_65_base64 || record.valid_until || record.scrub_signature_pqc ||
               record.pqc_completed_at || record.attestation_evidence || record.consent_role);
  EXPECT_TRUE(record.roles.empty() && record.additional_scrubs.empty());
}

TEST(KeyRecordCodec, FullRecordRoundTripsInTableOrder) {
  const std::string full = object(
      R"("key_id":"k","pubkey_ed25519_base64":"ed","pubkey_ml_dsa_65_base64":"ml",)"
      R"("algorithm":"hybrid","identity_type":"node","identity_ref":"k",)"
      R"("valid_from":"2026-06-23T03:16:34Z","valid_until":"2027-01-01T00:00:00.049840Z",)"
      R"("registration_envelope":{"algorithm":"hybrid","key_id":"k","n":1.0},)"
      R"("original_content_hash":"ab","scrub_signature_classical":"c","scrub_signature_pqc":"p",)"
      R"("scrub_key_id":"k","scrub_timestamp":"2026-06-23T03:16:34.499535577Z",)"
      R"("pqc_completed_at":"2026-06-24T00:00:00Z","persist_row_hash":"h",)"
      R"("roles":["infra:serve","infra:store"],"attestation_evidence":[1,{"b":2,"a":"x"}],)"
      R"("consent_role":"peer","additional_scrubs":[{"scrub_key_id":"o",)"
      R"("scrub_signature_classical":"oc","cosigned_at":"not a time"}])");
  KeyRecord record = read_key_record_text(full);
  std::string written = write_key_record(record);
  // The expected text differs from the input in one place: the object inside attestation_evidence
  // goes in as b, a and comes out as a, b. The number 1.0 keeps its fraction, and cosigned_at is
  // carried as plain text, so a value that is no time survives.
  EXPECT_EQ(
      written,
      object(
          R"("key_id":"k","pubkey_ed25519_base64":"ed","pubkey_ml_dsa_65_base64":"ml",)"
          R"("algorithm":"hybrid","identity_type":"node","identity_ref":"k",)"
          R"("valid_from":"2026-06-23T03:16:34Z","valid_until":"2027-01-01T00:00:00.049840Z",)"
          R"("registration_envelope":{"algorithm":"hybrid","key_id":"k","n":1.0},)"
          R"("original_content_hash":"ab","scrub_signature_classical":"c","scrub_signature_pqc":"p",)"
          R"("scrub_key_id":"k","scrub_timestamp":"2026-06-23T03:16:34.499535577Z",)"
          R"("pqc_completed_at":"2026-06-24T00:00:00Z","persist_row_hash":"h",)"
          R"("roles":["infra:serve","infra:store"],"attestation_evidence":[1,{"a":"x","b":2}],)"
          R"("consent_role":"peer","additional_scrubs":[{"scrub_key_id":"o",)"
          R"("scrub_signature_classical":"oc","cosigned_at":"not a time"}])"));
  // Reading the written text must give the same record, through the text reader and the byte
  // reader alike.
  EXPECT_EQ(read_key_record_text(written), record);
  EXPECT_EQ(read_key_record_bytes(written), record);

  // The value form: the same members, listed in key order.
  json::Value value = key_record_value(record);
  std::string value_text = json::write_compact(value);
  // The text form starts with key_id, while here additional_scrubs comes ahead of algorithm, which
  // shows that the two forms order their members differently.
  EXPECT_LT(value_text.find("\"additional_scrubs\""), value_text.find("\"algorithm\""));
  // Every optional is set in this record, so all twenty fields appear as members.
  EXPECT_EQ(value.as_object().size(), 20u);
  EXPECT_EQ(read_key_record(value), record);
  EXPECT_EQ(read_key_record(json::parse(full)), record);
}

// Input members beside the required ones, and what the record is written with.
TEST(KeyRecordCodec, PresenceEdgeCases) {
  struct Case {
    const char* extra;    // appended to the required members
    const char* written;  // appended to the required members on writing
  };
  // A null optional counts as absent and is dropped on writing, and so is an empty
  // additional_scrubs list. A null attestation_evidence is likewise absent, not a stored JSON
  // null. Inside a scrub the null signature is dropped, and scrub_timestamp is skipped as unknown
  // there although the outer record has a field of that name. Names are case-sensitive, so Key_Id
  // is unknown too and does not count as a repeated key_id.
  const Case cases[] = {
      {R"(,"valid_until":null)", R"(,"roles":[])"},
      {R"(,"attestation_evidence":null)", R"(,"roles":[])"},
      {R"(,"pubkey_ml_dsa_65_base64":null,"scrub_signature_pqc":null)", R"(,"roles":[])"},
      {R"(,"consent_role":null,"pqc_completed_at":null,"additional_scrubs":[])", R"(,"roles":[])"},
      {R"(,"roles":[])", R"(,"roles":[])"},
      {R"(,"additional_scrubs":[{"scrub_key_id":"o","scrub_signature_classical":"c",)"
       R"("scrub_signature_pqc":null,"scrub_timestamp":"t"}])",
       R"(,"roles":[],"additional_scrubs":[{"scrub_key_id":"o","scrub_signature_classical":"c"}])"},
      // Unknown members, even nested, are skipped.
      {R"(,"zz":{"a":{"b":[null]}},"Key_Id":"x")", R"(,"roles":[])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    KeyRecord record = read_key_record_text(object(kRequired + c.extra));
    EXPECT_EQ(write_key_record(record), object(kRequired + c.written));
    // What was dropped or defaulted must not change the record when it is read a second time.
    EXPECT_EQ(record, read_key_record_text(write_key_record(record)));
  }
}

TEST(KeyRecordCodec, NullEnvelopeIsAValue) {
  std::string text = object(kRequired);
  // The closing brace in the searched text matters: the outer object also begins with this key_id
  // member, but a comma follows it there. Sixteen characters cover the envelope and its comma.
  text.replace(text.find(R"({"key_id":"A1"},)"), 16, "null,");
  KeyRecord record = read_key_record_text(text);
  // The envelope is required but may hold any JSON value, so null is kept and written in both
  // forms, unlike a null optional, which disappears.
  EXPECT_TRUE(record.registration_envelope.is_null());
  EXPECT_NE(write_key_record(record).find(R"("registration_envelope":null,)"), std::string::npos);
  EXPECT_NE(json::write_compact(key_record_value(record)).find(R"("registration_envelope":null)"),
            std::string::npos);
}

TEST(KeyRecordCodec, EnvelopeKeysAreOrderedAndNumbersKept) {
  std::string text = object(kRequired);
  text.replace(text.find(R"({"key_id":"A1"},)"), 16,
               R"({"purpose":"federation-peering","key_id":"A1","algorithm":1.0},)");
  // The envelope goes in with purpose first and comes out sorted by key, with 1.0 not shortened to
  // 1.
  std::string written = write_key_record(read_key_record_text(text));
  EXPECT_NE(
      written.find(
          R"("registration_envelope":{"algorithm":1.0,"key_id":"A1","purpose":"federation-peering"})"),
      std::string::npos)
      << written;
}

TEST(KeyRecordCodec, TimestampsAreWrittenInUtcWithThreeSixOrNineDigits) {
  struct Case {
    const char* given;
    const char* written;
  };
  // The fraction is cut to the shortest group of three digits that loses nothing: .500000 becomes
  // .500, while .049840 needs all six. Offsets are converted to UTC, so 10:00 at +02:00 is written
  // as 08:00Z, and a space is accepted in place of the T.
  const Case cases[] = {
      {"2026-06-23T03:16:34.499535577+00:00", "2026-06-23T03:16:34.499535577Z"},
      {"2026-08-14T14:48:29.049840Z", "2026-08-14T14:48:29.049840Z"},
      {"2026-06-23T12:00:00.500000Z", "2026-06-23T12:00:00.500Z"},
      {"2026-06-23T12:00:00Z", "2026-06-23T12:00:00Z"},
      {"2026-06-23 10:00:00+02:00", "2026-06-23T08:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::string text = object(kRequired);
    // The first match is valid_from. The scrub_timestamp has the same seconds but goes on with a
    // fraction, so this text with its Z does not occur there.
    text.replace(text.find("2026-06-23T03:16:34Z"), 20, c.given);
    std::string written = write_key_record(read_key_record_text(text));
    EXPECT_NE(written.find(std::string(R"("valid_from":")") + c.written + "\""), std::string::npos)
        << written;
  }
  std::string text = object(kRequired);
  // An offset of 24 hours is out of range. The check compares the first 21 characters, which are
  // the message without its position.
  text.replace(text.find("2026-06-23T03:16:34Z"), 20, "2026-06-23T10:00:00+24:00");
  EXPECT_EQ(read_error(text).substr(0, 21), "input is out of range");
}

TEST(KeyRecordCodec, RefusalTexts) {
  std::string no_key_id_no_algorithm = object(kRequired);
  // The opening brace is cut along with the first member and then put back. With algorithm removed
  // as well, the case shows that the earlier field in table order is the one reported.
  no_key_id_no_algorithm.erase(0, std::string(R"({"key_id":"A1",)").size());
  no_key_id_no_algorithm.insert(0, "{");
  no_key_id_no_algorithm.erase(no_key_id_no_algorithm.find(R"("algorithm":"hybrid",)"), 21);
  std::string no_envelope = object(kRequired);
  no_envelope.erase(no_envelope.find(R"("registration_envelope":{"key_id":"A1"},)"), 40);

  struct Case {
    std::string input;
    std::string error;
  };
  // A repeated key_id is refused as soon as it is met, before missing fields are looked for. Roles
  // may be absent but not null. For arrays the length names the first required position not
  // filled: after k and ed the optional third position is passed over, and algorithm at index 3 is
  // missing, hence 3 and not 2.
  const Case cases[] = {
      {no_key_id_no_algorithm, "missing field `key_id`"},
      {no_envelope, "missing field `registration_envelope`"},
      {object(R"("key_id":"a","key_id":"a")"), "duplicate field `key_id`"},
      {object(kRequired + R"(,"roles":null)"), "invalid type: null, expected a sequence"},
      {object(kRequired + R"(,"additional_scrubs":null)"),
       "invalid type: null, expected a sequence"},
      {object(kRequired + R"(,"roles":[1])"), "invalid type: integer `1`, expected a string"},
      {R"(["k","ed"])", "invalid length 3, expected struct KeyRecord with 20 elements"},
      {R"([])", "invalid length 0, expected struct KeyRecord with 20 elements"},
      {"true", "invalid type: boolean `true`, expected struct KeyRecord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string error = read_error(c.input);
    // When no position is present the search finds nothing and the whole message is kept.
    EXPECT_EQ(error.substr(0, error.find(" at line ")), c.error);
  }
  // The parsed value holds one `key_id`, the last.
  std::string twice = object(R"("key_id":"first",)" + kRequired);
  // The text reader refuses this same repetition, but parsing has already reduced it to one member
  // before the value reader runs.
  EXPECT_EQ(read_key_record(json::parse(twice)).key_id, "A1");
  // The byte reader refuses malformed UTF-8.
  std::string bad = object(kRequired);
  // The byte 0xC0 cannot occur in well-formed UTF-8, so the string is malformed wherever it ends.
  bad.replace(bad.find("\"ed\""), 4, "\"e\xc0\"");
  try {
    read_key_record_bytes(bad);
    // Without this line a read that throws nothing would let the test pass.
    ADD_FAILURE() << "read";
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.message(), "invalid unicode code point");
  }
}

TEST(KeyRecordCodec, ArrayForm) {
  // Sixteen elements reach persist_row_hash, the last required field. The four after it may be
  // left off, so this is the shortest array accepted.
  const char* head16 =
      R"("k","ed",null,"hybrid","node","k","2026-06-23T03:16:34Z",null,{"a":1},"ab","c",null,)"
      R"("k","2026-06-23T03:16:34Z",null,"h")";
  KeyRecord record = read_key_record_text(std::string("[") + head16 + "]");
  EXPECT_TRUE(record.roles.empty() && record.additional_scrubs.empty());
  EXPECT_FALSE(record.attestation_evidence || record.consent_role);
  EXPECT_EQ(read_key_record_text(write_key_record(record)), record);

  // The nested scrub is given as an array too, with just its two leading elements.
  std::string all20 = std::string("[") + head16 + R"(,["r"],{"e":1},"peer",[["o","oc"]]])";
  KeyRecord full = read_key_record_text(all20);
  EXPECT_EQ(full.roles, std::vector<std::string>{"r"});
  ASSERT_EQ(full.additional_scrubs.size(), 1u);
  EXPECT_EQ(read_key_record(json::parse(all20)), full);

  std::string head15 = std::string(head16);
  // Cutting at the last comma drops persist_row_hash and leaves fifteen elements.
  head15.erase(head15.rfind(','));
  // The column counts from one and points at the closing bracket: one for the opening bracket, the
  // length of the elements, and one more.
  EXPECT_EQ(read_error("[" + head15 + "]"),
            "invalid length 15, expected struct KeyRecord with 20 elements at line 1 column " +
                std::to_string(head15.size() + 2));
  std::string over = all20;
  // The extra element goes in before the closing bracket, making 21. The text reader stops after
  // twenty and reports trailing characters, while the value reader knows the full size and names
  // 21.
  over.insert(over.size() - 1, ",1");
  EXPECT_EQ(read_error(over).substr(0, 19), "trailing characters");
  try {
    read_key_record(json::parse(over));
    ADD_FAILURE() << "read";
  } catch (const ValueReadError& e) {
    EXPECT_STREQ(e.what(), "invalid length 21, expected fewer elements in array");
  }
}

// Reading from a caller's reader consumes exactly one record, so the caller can go on with its own
// array. Each element needs a next_element call before it, and the last call returns false at the
// closing bracket. The whole-text reader instead refuses anything but whitespace after the record.
TEST(KeyRecordCodec, EmbeddedReaderLeavesTheRestToTheCaller) {
  std::string text = "[" + object(kRequired) + ",7]";
  json::Reader reader(text);
  reader.begin_array();
  ASSERT_TRUE(reader.next_element());
  EXPECT_EQ(read_key_record(reader).key_id, "A1");
  ASSERT_TRUE(reader.next_element());
  EXPECT_EQ(reader.read_integer<int>(), 7);
  EXPECT_FALSE(reader.next_element());
  reader.finish();
  EXPECT_EQ(read_error(object(kRequired) + " x").substr(0, 19), "trailing characters");
  EXPECT_EQ(read_error(object(kRequired) + " \n\t"), "");
}

}  // namespace
}  // namespace fenra::codecs
