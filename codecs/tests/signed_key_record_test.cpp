/*
 * Pins the codec of SignedKeyRecord, a wrapper whose single `record` member holds a key record.
 * The tests feed kKey, wrapped in different ways, through the byte, text and tree readers, and
 * compare the results with a record built by the key record's own reader. Lists and a
 * pretty-printed seed go through the same element reader rules. Changing kKey's length shifts the
 * columns expected in the refusal table.
 */
#include "fenra/codecs/signed_key_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::SignedKeyRecord;

// A key record with its twelve required fields, in table order, as its writer emits it: 345
// bytes, from which the columns below count.
const std::string kKey =
    R"({"key_id":"A1","pubkey_ed25519_base64":"ed","algorithm":"hybrid",)"
    R"("identity_type":"node","identity_ref":"A1","valid_from":"2026-06-23T03:16:34Z",)"
    R"("registration_envelope":{"key_id":"A1"},"original_content_hash":"ab",)"
    R"("scrub_signature_classical":"sig","scrub_key_id":"A1",)"
    R"("scrub_timestamp":"2026-06-23T03:16:34.500Z","persist_row_hash":"","roles":[]})";

// Only json::ParseError is turned into text; an exception of an unrelated type escapes and fails
// the test.
std::string read_error(const std::string& text) {
  try {
    read_signed_key_record_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(SignedKeyRecordCodec, FormsReadToOneRecordWrittenAsTheWrapper) {
  const SignedKeyRecord expected{read_key_record_text(kKey)};
  // The four forms cover the plain object, an unknown nested member that is skipped, the
  // one-element array, and whitespace on both sides of the document.
  const std::string forms[] = {
      R"({"record":)" + kKey + "}",
      R"({"extra":{"a":[1,{}]},"record":)" + kKey + "}",
      "[" + kKey + "]",
      " \n"
      R"({"record":)" +
          kKey + "} \n",
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_signed_key_record_bytes(text), expected);
    EXPECT_EQ(read_signed_key_record_text(text), expected);
    EXPECT_EQ(read_signed_key_record(json::parse(text)), expected);
  }
  const std::string written = write_signed_key_record(expected);
  // Byte equality is possible because kKey already has the writer's field order and timestamp
  // spelling.
  EXPECT_EQ(written, R"({"record":)" + kKey + "}");
  EXPECT_EQ(written.substr(0, 11), R"({"record":{)");
  EXPECT_EQ(signed_key_record_value(expected), json::parse(written));
}

TEST(SignedKeyRecordCodec, RefusalsKeepTheirTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // With the 10 bytes of the wrapper's opening and kKey's 345, the repeated key ends at 10 + 345 +
  // 9 = 364. In the doubly wrapped case the inner `record` is just an unknown member of the key
  // record, so the fault is the missing `key_id`, reported at the inner closing brace: 20 + 345 +
  // 1 = 366.
  const Case cases[] = {
      // The key record's fields at the top level are not a signed key record.
      {kKey, "missing field `record` at line 1 column 345"},
      {"[]", "invalid length 0, expected struct SignedKeyRecord with 1 element at line 1 column 2"},
      {"[" + kKey + "," + kKey + "]", "trailing characters at line 1 column 348"},
      {R"({"record":)" + kKey + R"(,"record":)", "duplicate field `record` at line 1 column 364"},
      {"\"x\"", "invalid type: string \"x\", expected struct SignedKeyRecord at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"record":)" + kKey + "} {}", "trailing characters at line 1 column 358"},
      {R"({"record":{"record":)" + kKey + "}}", "missing field `key_id` at line 1 column 366"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

TEST(SignedKeyRecordCodec, ListsReadElementByElement) {
  const SignedKeyRecord one{read_key_record_text(kKey)};
  EXPECT_TRUE(read_signed_key_records_text("[]").empty());
  // Array and object elements may be mixed within one list.
  EXPECT_EQ(read_signed_key_records_text("[[" + kKey + "],{\"record\":" + kKey + "}]"),
            (std::vector<SignedKeyRecord>{one, one}));
  EXPECT_EQ(read_signed_key_records(json::parse("[[" + kKey + "]]")),
            std::vector<SignedKeyRecord>{one});
  // A good first element doesn't save the list: one bad element makes the whole read throw. Text
  // reads report a json::ParseError, tree reads a ValueReadError.
  EXPECT_THROW(read_signed_key_records_text("[[" + kKey + "],{}]"), json::ParseError);
  EXPECT_THROW(read_signed_key_records(json::parse("[{}]")), ValueReadError);
}

// The holder seed's shape: pretty-printed, keys ascending, +00:00 offsets, no additional scrubs.
TEST(SignedKeyRecordCodec, PrettyPrintedSeedFormReadsAndIsWrittenInUtc) {
  const std::string seed = R"([
  {
    "record": {
      "additional_scrubs": [],
      "algorithm": "hybrid",
      "attestation_evidence": {"kind": "none"},
      "identity_ref": "holder-1",
      "identity_type": "accord_holder",
      "key_id": "holder-1",
      "original_content_hash": "ab",
      "persist_row_hash": "",
      "pubkey_ed25519_base64": "ed",
      "pubkey_ml_dsa_65_base64": "ml",
      "registration_envelope": {"key_id": "holder-1"},
      "roles": [],
      "scrub_key_id": "holder-1",
      "scrub_signature_classical": "c",
      "scrub_signature_pqc": "p",
      "scrub_timestamp": "2026-01-01T00:00:00+00:00",
      "valid_from": "2026-01-01T00:00:00+00:00"
    }
  }
]
)";
  std::vector<SignedKeyRecord> holders = read_signed_key_records_text(seed);
  // Fatal on mismatch, since the lines below index the first element.
  ASSERT_EQ(holders.size(), 1u);
  const std::string written = write_signed_key_record(holders[0]);
  EXPECT_NE(written.find(R"("valid_from":"2026-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(written.find("+00:00"), std::string::npos);
  // The rewritten text differs from the seed in layout and offset spelling but must still read to
  // an equal record.
  EXPECT_EQ(read_signed_key_record_text(written), holders[0]);
}

}  // namespace
}  // namespace fenra::codecs
