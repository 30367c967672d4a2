/*
 * Reads edge envelopes from text, writes them back and compares the results, then checks the
 * refusals. Most tests start from kHead, an object left open at its end, and either append members
 * or replace a piece of it before reading. The text writer must give back the body exactly as it
 * was received, whereas the value form reorders and compacts it. Refusals are compared through
 * error_of, often by their beginning only, because the message ends with a position.
 */
#include "fenra/codecs/edge_envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::EdgeEnvelope;

// Holds the sixteen numbers the nonce needs. RefusedForms searches for its ending ",15]" to change
// the count or the last value, so that ending must stay.
const std::string kNonce = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
// Lacks the closing brace so that tests can add members; kHead + "}" is a complete envelope. The
// members are in the order the writer uses, which the round trips depend on. kNonce has to be
// defined above, because globals in one source file are initialized in order.
const std::string kHead = R"({"edge_schema_version":"v2_0_0","signing_key_id":"s",)"
                          R"("destination_key_id":"d","message_type":"ContentFetch",)"
                          R"("sent_at":"2025-01-02T03:04:05.120Z","nonce":)" +
                          kNonce + R"(,"body":{"b": 1, "a": [ 2 ]},"signature":"sig")";

// what() includes the line and column, so callers either give the full position or compare only
// the start of the text.
std::string error_of(const std::string& text) {
  try {
    read_edge_envelope_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(EdgeEnvelopeCodec, TextKeepsTheBodyBytesValueSortsThem) {
  const EdgeEnvelope envelope = read_edge_envelope_bytes(kHead + "}");
  // The odd spacing and b before a are kept, so the body is held as raw text and not as a parsed
  // value.
  EXPECT_EQ(envelope.body, R"({"b": 1, "a": [ 2 ]})");
  EXPECT_FALSE(envelope.in_reply_to || envelope.cohort_scope || envelope.testimonial_witness);
  EXPECT_EQ(write_edge_envelope(envelope), kHead + "}");
  const std::string value = json::write_compact(edge_envelope_value(envelope));
  // rfind with position 0 matches only at the start, so this is a prefix check. In the value form
  // members are sorted at both levels and the spaces are gone.
  EXPECT_EQ(value.rfind(R"({"body":{"a":[2],"b":1},"destination_key_id":"d",)", 0), 0u) << value;
}

TEST(EdgeEnvelopeCodec, OptionalMembersRoundTripAndNullIsAbsent) {
  std::string reply = "[";
  // Produces [0,1,...,31], the 32 numbers of the reply reference; the condition skips the comma
  // before the first one.
  for (int i = 0; i < 32; ++i) reply += (i ? "," : "") + std::to_string(i);
  reply += "]";
  // The payload is null inside the witness and must be written back as null, unlike the optional
  // members of the envelope itself, where null reads as absent.
  const std::string full =
      kHead + R"(,"signature_pqc":"pq","in_reply_to":)" + reply +
      R"(,"testimonial_witness":{"kind":"k","payload":null,"issuer_key_id":"i",)"
      R"("issued_at":"2025-01-01T00:00:00Z"},"key_boundary_scope":{"kind":"tenant",)"
      R"("tenant_id":"t"},"cohort_scope":{"kind":"cohort","cohort_id":"c"}})";
  const EdgeEnvelope envelope = read_edge_envelope_bytes(full);
  EXPECT_EQ(write_edge_envelope(envelope), full);
  EXPECT_EQ(*envelope.cohort_scope, records::CohortScope::cohort("c"));
  const EdgeEnvelope nulls = read_edge_envelope_bytes(
      kHead + R"(,"signature_pqc":null,"in_reply_to":null,"testimonial_witness":null,)"
              R"("key_boundary_scope":null,"cohort_scope":null})");
  EXPECT_EQ(nulls, read_edge_envelope_bytes(kHead + "}"));
}

TEST(EdgeEnvelopeCodec, PositionalForm) {
  // Elements follow the member order. Eight of the thirteen are enough, since the last five are
  // the optional members. The null body is kept as the text "null".
  const std::string eight =
      R"(["v2_0_0","s","d","OpaqueEvent","2025-01-01T00:00:00Z",)" + kNonce + R"(,null,"sig"])";
  const EdgeEnvelope envelope = read_edge_envelope_bytes(eight);
  EXPECT_EQ(envelope.body, "null");
  EXPECT_EQ(envelope.message_type, records::MessageType::OpaqueEvent);
  // Without the signature only seven elements remain. The text is 100 characters long, so column
  // 100 is the closing bracket, where the count is known.
  EXPECT_EQ(
      error_of(R"(["v2_0_0","s","d","OpaqueEvent","2025-01-01T00:00:00Z",)" + kNonce + R"(,null])"),
      "invalid length 7, expected struct EdgeEnvelope with 13 elements at line 1 column 100");
}

TEST(EdgeEnvelopeCodec, RefusedForms) {
  std::string v3 = kHead + "}";
  // The replacement has the same length. Column 31 is the closing quote of the version string.
  v3.replace(v3.find("v2_0_0"), 6, "v3_0_0");
  EXPECT_EQ(error_of(v3), "unknown variant `v3_0_0`, expected `v2_0_0` at line 1 column 31");
  std::string type = kHead + "}";
  type.replace(type.find("ContentFetch"), 12, "contentfetch");
  EXPECT_EQ(
      error_of(type).rfind("unknown variant `contentfetch`, expected one of `OpaqueRequest`, ", 0),
      0u);
  std::string short_nonce = kHead + "}";
  short_nonce.replace(short_nonce.find(",15]"), 4, "]");
  EXPECT_EQ(error_of(short_nonce).rfind("invalid length 15, expected an array of length 16", 0),
            0u);
  std::string big = kHead + "}";
  // Only the last value changes, so the count is still sixteen and the range error is what gets
  // reported.
  big.replace(big.find(",15]"), 4, ",256]");
  EXPECT_EQ(error_of(big).rfind("invalid value: integer `256`, expected u8", 0), 0u);
  // The brace is at size + 1, the space at size + 2 and the stray x at size + 3.
  EXPECT_EQ(error_of(kHead + "} x"),
            "trailing characters at line 1 column " + std::to_string(kHead.size() + 3));
  std::string missing = kHead + "}";
  // 18 is the length of the erased member including its leading comma, so the rest stays valid
  // JSON.
  missing.erase(missing.find(R"(,"signature":"sig")"), 18);
  EXPECT_EQ(error_of(missing).rfind("missing field `signature`", 0), 0u);
}

TEST(EdgeEnvelopeCodec, SentAtIsReadLenientlyAndWrittenWithTheFractionItNeeds) {
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: .0015 becomes
  // .001500 and .000 disappears. An offset is converted to UTC, so 05:04:05+02:00 becomes
  // 03:04:05Z.
  const struct {
    const char* read;
    const char* written;
  } cases[] = {
      {"2026-01-02T03:04:05.120Z", "2026-01-02T03:04:05.120Z"},
      {"2026-01-02 05:04:05+02:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02t03:04:05.0015Z", "2026-01-02T03:04:05.001500Z"},
      {"2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05.000000001Z"},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z"},
  };
  for (const auto& c : cases) {
    std::string text = kHead + "}";
    text.replace(text.find("2025-01-02T03:04:05.120Z"), 24, c.read);
    const std::string written = write_edge_envelope(read_edge_envelope_bytes(text));
    EXPECT_NE(written.find(std::string(R"("sent_at":")") + c.written + "\""), std::string::npos)
        << c.read << " -> " << written;
  }
}

TEST(EdgeEnvelopeCodec, WordsAlsoReadAsOneMemberObjectsAndScopesKeepTheirTags) {
  std::string text = kHead + R"(,"cohort_scope":{"kind":"self"},"extra":{"x":[1,{"y":null}]}})";
  // The search text includes the quotes, so the whole string token is swapped for an object.
  text.replace(text.find(R"("v2_0_0")"), 8, R"({"v2_0_0":null})");
  text.replace(text.find(R"("ContentFetch")"), 14, R"({"ContentFetch":null})");
  const EdgeEnvelope envelope = read_edge_envelope_bytes(text);
  EXPECT_EQ(envelope.message_type, records::MessageType::ContentFetch);
  EXPECT_EQ(*envelope.cohort_scope, records::CohortScope::self_only());
  // Written back with plain words, the scope's tag as read, and the unknown member gone.
  EXPECT_EQ(write_edge_envelope(envelope), kHead + R"(,"cohort_scope":{"kind":"self"}})");

  // The cohort kind needs an id, while self above is complete without one.
  std::string no_id = kHead + R"(,"cohort_scope":{"kind":"cohort"}})";
  EXPECT_EQ(error_of(no_id).rfind("missing field `cohort_id`", 0), 0u) << error_of(no_id);
  std::string snake = kHead + "}";
  snake.replace(snake.find("ContentFetch"), 12, "opaque_request");
  EXPECT_EQ(error_of(snake).rfind("unknown variant `opaque_request`", 0), 0u);
  std::string twice = kHead + R"(,"signature":"again"})";
  EXPECT_EQ(error_of(twice).rfind("duplicate field `signature`", 0), 0u) << error_of(twice);
}

}  // namespace
}  // namespace fenra::codecs
