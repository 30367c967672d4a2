/*
 * Checks the codec for outbound queue operations, each held in JSON as one member whose name
 * selects the operation and whose value holds its fields. Helpers build an enqueue text and the
 * matching record from the same values, so they have to be changed together. Accepted texts are
 * compared with the expected operation, which is then written and read again. Further tests pin
 * the writer's exact text and the reader's exact messages, columns included.
 */
#include "fenra/codecs/outbound_queue_op.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
namespace q = records::outbound_queue_op;
using records::OutboundQueueOp;

// Gives the full message with its position, or an empty string when the operation reads.
std::string read_error(const std::string& text) {
  try {
    read_outbound_queue_op(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

// Builds an array that repeats one number: a count of 3 and a value of 7 give [7,7,7]. The count
// lets tests make digests one byte short or long.
std::string bytes_text(int count, int value) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// An enqueue with every field, `ack_timeout_seconds` given as `ack`.
std::string enqueue(const std::string& ack, const std::string& digest = bytes_text(32, 7)) {
  // The ack text is pasted in between two members, so it must either be empty or end with its own
  // comma. The digest is pasted raw too, which lets a test put something other than an array
  // there.
  return R"({"EnqueueOutbound":{"sender_key_id":"s","destination_key_id":"d",)"
         R"("message_type":"m","edge_schema_version":"1","envelope_bytes":[1,2,255],)"
         R"("body_sha256":)" +
         digest + R"(,"body_size_bytes":3,"requires_ack":true,)" + ack +
         R"("max_attempts":5,"ttl_seconds":2147483648,)"
         R"("initial_next_attempt_after":"2026-01-02T12:00:00+02:00"}})";
}

q::EnqueueOutbound expected_enqueue(std::optional<std::int64_t> ack) {
  q::EnqueueOutbound e;
  e.sender_key_id = "s";
  e.destination_key_id = "d";
  e.message_type = "m";
  e.edge_schema_version = "1";
  e.envelope_bytes = {1, 2, 255};
  // Matches the default digest of the text helper, 32 bytes of 7.
  e.body_sha256.fill(7);
  e.body_size_bytes = 3;
  e.requires_ack = true;
  e.ack_timeout_seconds = ack;
  e.max_attempts = 5;
  // This is 2 to the power 31, one more than a signed 32-bit integer can hold, so it shows that
  // the time to live is read more widely.
  e.ttl_seconds = 2147483648;
  // The text gives 12:00:00+02:00, which is this same instant in UTC.
  e.initial_next_attempt_after = base::parse_rfc3339("2026-01-02T10:00:00Z");
  return e;
}

TEST(OutboundQueueOpCodec, AcceptedFormsReadAsTheOperation) {
  q::MatchAckToOutbound match;
  match.in_reply_to_sha256.fill(0);
  match.in_reply_to_sha256[31] = 255;
  std::string match_digest = "[" + std::string(31 * 2, ' ') + "255]";
  // Each pass overwrites two of the 62 spaces with a zero and a comma, leaving 31 zeros before the
  // closing 255, which makes the 32 bytes of the record above.
  for (int i = 0; i < 31; ++i) match_digest.replace(1 + 2 * i, 2, "0,");
  struct Case {
    std::string text;
    OutboundQueueOp expected;
  };
  // The fieldless sweep accepts an empty object, an empty array or an object of unknown members.
  // Arrays follow the record's field order, so [10,-5,"w"] is batch size, duration and claimant,
  // while the object form gives them in reverse. A space may stand in place of the T in a time.
  const Case cases[] = {
      {enqueue(R"("ack_timeout_seconds":30,)"), expected_enqueue(30)},
      // The reader does not tie the timeout to requires_ack.
      {enqueue(R"("ack_timeout_seconds":null,)"), expected_enqueue(std::nullopt)},
      {enqueue(""), expected_enqueue(std::nullopt)},
      {R"({"SweepTtlExpired":{}})", q::SweepTtlExpired{}},
      {R"({"SweepTtlExpired":[]})", q::SweepTtlExpired{}},
      {R"({"SweepTtlExpired":{"any":[1,{"x":null}],"other":"y"}})", q::SweepTtlExpired{}},
      {R"({"ClaimPendingOutbound":{"claimed_by":"w","claim_duration_seconds":-5,"batch_size":10}})",
       q::ClaimPendingOutbound{10, -5, "w"}},
      {R"({"ClaimPendingOutbound":[10,-5,"w"]})", q::ClaimPendingOutbound{10, -5, "w"}},
      {R"({"MarkTransportDelivered":{"transport":"rns","skip":{"a":[]},"queue_id":"q"}})",
       q::MarkTransportDelivered{"q", "rns"}},
      {R"({"MarkTransportFailed":["q","timeout","no answer","rns","2026-01-02 12:00:00Z"]})",
       q::MarkTransportFailed{"q", "timeout", "no answer", "rns",
                              base::parse_rfc3339("2026-01-02T12:00:00Z")}},
      {R"({"MatchAckToOutbound":{"in_reply_to_sha256":)" + match_digest + "}}", match},
      {R"({"MarkAckReceived":{"queue_id":"q","ack_envelope_bytes":[]}})",
       q::MarkAckReceived{"q", {}}},
      {" {\n\"CancelOutbound\" : [ \"q\" ] } \n", q::CancelOutbound{"q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_outbound_queue_op(c.text), c.expected);
    // The written text may differ from the input, so the comparison is between operations: writing
    // and reading must lose nothing.
    EXPECT_EQ(read_outbound_queue_op(write_outbound_queue_op(c.expected)), c.expected);
  }
}

TEST(OutboundQueueOpCodec, WriterEmitsCompactFieldsInOrder) {
  EXPECT_EQ(write_outbound_queue_op(q::SweepExpiredClaims{}), R"({"SweepExpiredClaims":{}})");
  EXPECT_EQ(write_outbound_queue_op(q::MarkTransportDelivered{"q", "rns"}),
            R"({"MarkTransportDelivered":{"queue_id":"q","transport":"rns"}})");
  // The unset timeout is written as null and not dropped, although the reader accepts its absence.
  q::EnqueueOutbound e = expected_enqueue(std::nullopt);
  e.body_sha256.fill(0);
  EXPECT_EQ(write_outbound_queue_op(e),
            R"({"EnqueueOutbound":{"sender_key_id":"s","destination_key_id":"d",)"
            R"("message_type":"m","edge_schema_version":"1","envelope_bytes":[1,2,255],)"
            R"("body_sha256":)" +
                bytes_text(32, 0) +
                R"(,"body_size_bytes":3,"requires_ack":true,"ack_timeout_seconds":null,)"
                R"("max_attempts":5,"ttl_seconds":2147483648,)"
                R"("initial_next_attempt_after":"2026-01-02T10:00:00Z"}})");
}

TEST(OutboundQueueOpCodec, RefusedOperationsCarryTheReaderText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An operation without fields still needs a body, so its bare name is refused. A second
  // operation in the same object is refused at the comma, in column 24. In the enqueue rows the
  // digest starts at column 152: 31 ones end with the bracket at 214, while with 33 the reader
  // stops after the thirty-second and meets the extra one at 217. Cutting the first character off
  // a 31-byte array and adding a bad first byte keeps the length at 32, so the value alone is at
  // fault.
  const Case cases[] = {
      {R"("SweepTtlExpired")",
       "invalid type: unit variant, expected struct variant at line 1 column 17"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"CancelOutbound":["q"],"ReplayAbandoned":["q"]})", "expected value at line 1 column 24"},
      {R"({"CancelOutbound":["q"]} {})", "trailing characters at line 1 column 26"},
      {R"({"CancelOutbound":{}})", "missing field `queue_id` at line 1 column 20"},
      {R"({"CancelOutbound":{"queue_id":"q","queue_id":"q"}})",
       "duplicate field `queue_id` at line 1 column 44"},
      {R"({"CancelOutbound":[]})",
       "invalid length 0, expected struct variant OutboundQueueOp::CancelOutbound with 1 element "
       "at line 1 column 20"},
      {R"({"ClaimPendingOutbound":[10,5]})",
       "invalid length 2, expected struct variant OutboundQueueOp::ClaimPendingOutbound with 3 "
       "elements at line 1 column 30"},
      {R"({"ClaimPendingOutbound":[10,5,"w",1]})", "trailing characters at line 1 column 35"},
      {R"({"ClaimPendingOutbound":[10.0,5,"w"]})",
       "invalid type: floating point `10.0`, expected i64 at line 1 column 29"},
      {R"({"CancelOutbound":"q"})",
       "invalid type: string \"q\", expected struct variant OutboundQueueOp::CancelOutbound at "
       "line 1 column 21"},
      {R"({"cancelOutbound":{}})",
       "unknown variant `cancelOutbound`, expected one of `EnqueueOutbound`, "
       "`ClaimPendingOutbound`, `MarkTransportDelivered`, `MarkTransportFailed`, "
       "`MarkReplayResolved`, `MatchAckToOutbound`, `MarkAckReceived`, `SweepAckTimeouts`, "
       "`SweepTtlExpired`, `SweepExpiredClaims`, `OutboundStatusOf`, `ListOutbound`, "
       "`CancelOutbound`, `ReplayAbandoned` at line 1 column 17"},
      {enqueue("", bytes_text(31, 1)),
       "invalid length 31, expected an array of length 32 at line 1 column 214"},
      {enqueue("", bytes_text(33, 1)), "trailing characters at line 1 column 217"},
      {enqueue("", "[256," + bytes_text(31, 1).substr(1)),
       "invalid value: integer `256`, expected u8 at line 1 column 155"},
      {enqueue("", "[-1," + bytes_text(31, 1).substr(1)),
       "invalid value: integer `-1`, expected u8 at line 1 column 154"},
      {enqueue("", R"("0707")"),
       "invalid type: string \"0707\", expected an array of length 32 at line 1 column 157"},
      {R"({"MarkAckReceived":{"queue_id":"q","ack_envelope_bytes":"AQI="}})",
       "invalid type: string \"AQI=\", expected a sequence at line 1 column 62"},
      {R"({"MarkTransportFailed":["q","c","d","t","2026-01-02T12:00:00"]})",
       "premature end of input at line 1 column 61"},
      {"{\"CancelOutbound\":[\"\xc3\"]}", "invalid unicode code point at line 1 column 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
  // One above the i32 range: refused for the body size, taken for the time to live.
  std::string big = enqueue("");
  // The 19 is the length of the text searched for, name, quotes, colon and digit together.
  big.replace(big.find("\"body_size_bytes\":3"), 19, "\"body_size_bytes\":2147483648");
  EXPECT_NE(read_error(big).find("invalid value: integer `2147483648`, expected i32"),
            std::string::npos);
}

}  // namespace
}  // namespace fenra::codecs
