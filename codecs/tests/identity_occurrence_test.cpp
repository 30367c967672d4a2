/*
 * Covers the JSON codec for identity occurrences and for the transport binding nested in them. Two
 * output forms are in play: the written text keeps a fixed member order, while the value form
 * sorts members by name and is what the row hash is computed over. Input is looser than output,
 * since members may come in any order, records may be arrays, and optionals may be null. The tests
 * therefore read a loose text, write it, and require the written text to read back to the same
 * record.
 */
#include "fenra/codecs/identity_occurrence.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/row_hash.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::IdentityOccurrence;
using test_support::error_of;
using test_support::without_position;

// This text and the binding below already have the members in written order, so the tests can use
// them both as input and as expected output.
const std::string kKeys = R"({"x25519_base64":"eA==","ml_kem_768_base64":"bQ=="})";
const std::string kBinding =
    R"({"reticulum_x25519_pubkey_base64":"cng=","reticulum_ed25519_pubkey_base64":"cmU=",)"
    R"("destination_hash_base64":"ZA==","app_name":"fenra","aspects":["node","v1"]})";

// An occurrence with the given members between device_class and persist_row_hash.
std::string occurrence(const std::string& middle) {
  return R"({"identity_key_id":"owner-1","occurrence_key_id":"phone-1","device_class":"phone",)" +
         middle + R"(,"persist_row_hash":"h"})";
}

// Drops the line and column from the message, so the refusal table need not count columns in texts
// this long.
std::string read_error(const std::string& text) {
  return without_position(error_of([&] { read_identity_occurrence_text(text); }));
}

TEST(IdentityOccurrenceCodec, WrittenForm) {
  struct Case {
    std::string given;
    std::string written;
  };
  // Times are rewritten in UTC: 12:00 at +02:00 becomes 10:00Z, and a space in place of the T is
  // accepted. Fractions are written in groups of three digits, so .1234 becomes .123400. The
  // device class toaster is kept as given. In array form the places follow the written order, with
  // null holding the place of an absent optional, so the fourth place is hardware_attestation and
  // the fifth asserted_at.
  const Case cases[] = {
      {occurrence(R"("asserted_at":"2026-05-01T12:00:00+02:00")"),
       occurrence(R"("asserted_at":"2026-05-01T10:00:00Z")")},
      // Null optionals read as none and are left out; an extra member is lost.
      {occurrence(R"("hardware_attestation":null,"asserted_at":"2026-05-01T10:00:00Z",)"
                  R"("valid_until":null,"encryption_pubkeys":null,"transport_binding":null,)"
                  R"("extra":{"a":[1]})"),
       occurrence(R"("asserted_at":"2026-05-01T10:00:00Z")")},
      // Everything present, given out of order.
      {R"({"persist_row_hash":"h","transport_binding":)" + kBinding + R"(,"encryption_pubkeys":)" +
           kKeys +
           R"(,"valid_until":"2027-05-01T10:00:00.1234Z","asserted_at":"2026-05-01 10:00:00Z",)"
           R"("hardware_attestation":"aHc=","device_class":"toaster",)"
           R"("occurrence_key_id":"phone-1","identity_key_id":"owner-1"})",
       R"({"identity_key_id":"owner-1","occurrence_key_id":"phone-1","device_class":"toaster",)"
       R"("hardware_attestation":"aHc=","asserted_at":"2026-05-01T10:00:00Z",)"
       R"("valid_until":"2027-05-01T10:00:00.123400Z","encryption_pubkeys":)" +
           kKeys + R"(,"transport_binding":)" + kBinding + R"(,"persist_row_hash":"h"})"},
      // Nested records in array form; an empty aspects list is kept.
      {occurrence(R"("asserted_at":"2026-05-01T10:00:00Z","encryption_pubkeys":["x","m"],)"
                  R"("transport_binding":["rx","re","d","app",[]])"),
       occurrence(R"("asserted_at":"2026-05-01T10:00:00Z",)"
                  R"("encryption_pubkeys":{"x25519_base64":"x","ml_kem_768_base64":"m"},)"
                  R"("transport_binding":{"reticulum_x25519_pubkey_base64":"rx",)"
                  R"("reticulum_ed25519_pubkey_base64":"re","destination_hash_base64":"d",)"
                  R"("app_name":"app","aspects":[]})")},
      // Nine elements with nulls in the optional places.
      {R"(["owner-1","phone-1","phone",null,"2026-05-01T10:00:00Z",null,null,null,"h"])",
       occurrence(R"("asserted_at":"2026-05-01T10:00:00Z")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    IdentityOccurrence read = read_identity_occurrence_text(c.given);
    EXPECT_EQ(write_identity_occurrence(read), c.written);
    // The written text must give the same record, so normalizing the times and dropping nulls
    // loses nothing that the record holds.
    EXPECT_EQ(read_identity_occurrence_text(c.written), read);
    // The remaining ways in must agree with the text reader: raw bytes, a parsed tree, and the
    // value form made from the record itself.
    EXPECT_EQ(read_identity_occurrence_bytes(c.given), read);
    EXPECT_EQ(read_identity_occurrence(json::parse(c.given)), read);
    EXPECT_EQ(read_identity_occurrence(identity_occurrence_value(read)), read);
  }
}

// None and null optionals contribute nothing to the row hash; the hash ignores the row hash
// member itself.
TEST(IdentityOccurrenceCodec, RowHashOverTheValueForm) {
  IdentityOccurrence absent =
      read_identity_occurrence_text(occurrence(R"("asserted_at":"2026-05-01T10:00:00Z")"));
  IdentityOccurrence nulls = read_identity_occurrence_text(
      occurrence(R"("asserted_at":"2026-05-01T10:00:00Z","valid_until":null,)"
                 R"("transport_binding":null)"));
  EXPECT_EQ(absent, nulls);
  // The same record in value form starts with asserted_at, where the written text starts with
  // identity_key_id. The absent optionals are missing here too and not written as null, which is
  // why they cannot affect the hash.
  EXPECT_EQ(json::write_compact(identity_occurrence_value(absent)),
            R"({"asserted_at":"2026-05-01T10:00:00Z","device_class":"phone",)"
            R"("identity_key_id":"owner-1","occurrence_key_id":"phone-1","persist_row_hash":"h"})");
  const std::string hash = records::compute_persist_row_hash(identity_occurrence_value(absent));
  EXPECT_EQ(records::compute_persist_row_hash(identity_occurrence_value(nulls)), hash);
  IdentityOccurrence rehashed = absent;
  // The stored hash replaces the placeholder h, and computing again must give the same result.
  // Otherwise a row could not be checked against the hash it carries.
  rehashed.persist_row_hash = hash;
  EXPECT_EQ(records::compute_persist_row_hash(identity_occurrence_value(rehashed)), hash);
  // An optional that is present does count: adding valid_until alone must change the hash.
  IdentityOccurrence bounded = absent;
  bounded.valid_until = base::parse_rfc3339("2027-01-01T00:00:00Z");
  EXPECT_NE(records::compute_persist_row_hash(identity_occurrence_value(bounded)), hash);
}

TEST(IdentityOccurrenceCodec, RefusalTexts) {
  const std::string at = R"("asserted_at":"2026-05-01T10:00:00Z")";
  struct Case {
    std::string input;
    std::string error;  // without the position
  };
  // The helper already writes device_class, so giving it again in the middle makes the duplicate.
  // A time without an offset is refused as cut short. Null is accepted for a whole optional record
  // but not for the aspects list inside a binding. Arrays must have the exact length: eight
  // elements are too few for an occurrence, and a tenth counts as trailing characters.
  const Case cases[] = {
      {R"({"identity_key_id":"o","occurrence_key_id":"p","device_class":"phone",)" + at + "}",
       "missing field `persist_row_hash`"},
      {occurrence(R"("asserted_at":"2026-05-01T10:00:00")"), "premature end of input"},
      {occurrence(R"("asserted_at":1)"),
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {occurrence(at + R"(,"transport_binding":{"reticulum_x25519_pubkey_base64":"a",)"
                       R"("reticulum_ed25519_pubkey_base64":"b","destination_hash_base64":"c",)"
                       R"("app_name":"d"})"),
       "missing field `aspects`"},
      {occurrence(at + R"(,"transport_binding":["a","b","c","d",null])"),
       "invalid type: null, expected a sequence"},
      {occurrence(at + R"(,"transport_binding":["a","b","c","d","node"])"),
       "invalid type: string \"node\", expected a sequence"},
      {occurrence(at + R"(,"transport_binding":["a","b","c","d",[1]])"),
       "invalid type: integer `1`, expected a string"},
      {occurrence(at + R"(,"encryption_pubkeys":["x"])"),
       "invalid length 1, expected struct EncryptionPubkeys with 2 elements"},
      {occurrence(at + R"(,"encryption_pubkeys":["x","m","k"])"), "trailing characters"},
      {occurrence(at + R"(,"device_class":"laptop")"), "duplicate field `device_class`"},
      {occurrence(R"("hardware_attestation":7,)" + at),
       "invalid type: integer `7`, expected a string"},
      {R"(["owner-1","phone-1","phone",null,"2026-05-01T10:00:00Z",null,null,null])",
       "invalid length 8, expected struct IdentityOccurrence with 9 elements"},
      {R"(["owner-1","phone-1","phone",null,"2026-05-01T10:00:00Z",null,null,null,"h",1])",
       "trailing characters"},
      {"null", "invalid type: null, expected struct IdentityOccurrence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_error(c.input), c.error);
  }
}

// The binding can also be read and written by itself, outside an occurrence. Errors from the text
// reader end with a line and column, while the reader that takes a parsed tree has no position to
// give, so the same null yields a shorter message.
TEST(IdentityOccurrenceCodec, TransportBindingOnItsOwn) {
  auto binding = read_occurrence_transport_binding_text(kBinding);
  EXPECT_EQ(binding.aspects, (std::vector<std::string>{"node", "v1"}));
  EXPECT_EQ(read_occurrence_transport_binding(json::parse(kBinding)), binding);
  EXPECT_EQ(read_occurrence_transport_binding_text(R"(["rx","re","d","app",["a"]])").app_name,
            "app");
  EXPECT_EQ(error_of([] { read_occurrence_transport_binding_text("null"); }),
            "invalid type: null, expected struct OccurrenceTransportBinding at line 1 column 4");
  EXPECT_EQ(error_of([] { read_occurrence_transport_binding(json::parse("null")); }),
            "invalid type: null, expected struct OccurrenceTransportBinding");
  EXPECT_EQ(error_of([] { read_occurrence_transport_binding_text(R"(["a","b","c","d"])"); }),
            "invalid length 4, expected struct OccurrenceTransportBinding with 5 elements at "
            "line 1 column 17");
  // The stored column is the compact text in table order, and reads back.
  EXPECT_EQ(write_occurrence_transport_binding(binding), kBinding);
  // An empty list and a quote inside the name are the delicate values: the list must come back
  // empty rather than missing, and the quote must be escaped on writing for the text to parse
  // again.
  binding.aspects.clear();
  binding.app_name = "a\"b";
  EXPECT_EQ(read_occurrence_transport_binding_text(write_occurrence_transport_binding(binding)),
            binding);
}

}  // namespace
}  // namespace fenra::codecs
