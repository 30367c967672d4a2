// Blackhole rules in JSON: the rule record's member order and presence, its base64 identity
// hash; the directory capsule's five rule requests and its BlackholeRules answer.

#include "fenra/codecs/blackhole_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/directory_op.hpp"
#include "fenra/codecs/directory_op_result.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
namespace op = records::directory_op;
using records::BlackholeRecord;

// Returns the message without its position, or an empty string when fn throws no ParseError.
// Exceptions of other types pass through and fail the test.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const json::ParseError& e) {
    return e.message();
  }
  return "";
}

std::vector<std::uint8_t> hash_of(std::size_t n, std::uint8_t fill) {
  return std::vector<std::uint8_t>(n, fill);
}

// A rule with until and reason unset, so callers add just the optional parts they want to see
// written. The hash is taken as given, at any length.
BlackholeRecord rule(std::vector<std::uint8_t> hash) {
  BlackholeRecord r;
  r.identity_hash = std::move(hash);
  // The fraction is 250 microseconds. It is written back with six digits, so its last zero must
  // survive.
  r.added_at = base::parse_rfc3339("2026-03-01T10:00:00.000250Z");
  r.hits = 3;
  r.persist_row_hash = std::string(64, 'a');
  return r;
}

TEST(BlackholeRecordCodec, MembersInOrderAndAbsentOnesLeftOut) {
  // Sixteen bytes are five groups of three and one byte left over, which gives 20 + 2 characters
  // and "==". For 0xff the leftover byte splits into 111111 and 110000, hence the ending "/w==".
  BlackholeRecord permanent = rule(hash_of(16, 0));
  BlackholeRecord expiring = rule(hash_of(16, 0xff));
  // The offset is not kept: 12:00 at +02:00 is written as 10:00Z.
  expiring.until = base::parse_rfc3339("2026-03-02T12:00:00+02:00");
  expiring.reason = "spam \"bursts\"";
  // The hit count is signed, and a negative one is written as it stands.
  expiring.hits = -1;
  struct Case {
    BlackholeRecord record;
    std::string written;
  };
  const Case cases[] = {
      {permanent,
       R"({"identity_hash":"AAAAAAAAAAAAAAAAAAAAAA==","added_at":"2026-03-01T10:00:00.000250Z",)"
       R"("hits":3,"persist_row_hash":")" +
           std::string(64, 'a') + R"("})"},
      {expiring, R"({"identity_hash":"/////////////////////w==","until":"2026-03-02T10:00:00Z",)"
                 R"("reason":"spam \"bursts\"","added_at":"2026-03-01T10:00:00.000250Z","hits":-1,)"
                 R"("persist_row_hash":")" +
                     std::string(64, 'a') + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    write_blackhole_record(c.record, out);
    EXPECT_EQ(out, c.written);
    // For the permanent rule this checks that an absent until reads as unset.
    EXPECT_EQ(read_blackhole_record_text(c.written).until, c.record.until);
    EXPECT_EQ(read_blackhole_record_text(c.written).identity_hash, c.record.identity_hash);
  }
  EXPECT_EQ(write_blackhole_records({}), "[]");
  EXPECT_EQ(write_blackhole_records({permanent, expiring}),
            "[" + cases[0].written + "," + cases[1].written + "]");
}

TEST(BlackholeRecordCodec, TheIdentityHashIsStrictBase64) {
  // The remaining members are valid, so a failure can come only from the hash. The closing brace
  // is part of this string.
  const std::string tail = R"(,"added_at":"2026-03-01T10:00:00Z","hits":0,"persist_row_hash":""})";
  struct Case {
    std::string hash_member;
    std::string error;  // empty: read
  };
  // Canonical means padded and with unused bits at zero. The last two characters before "==" hold
  // 12 bits for one byte, leaving four over: "AA==" has them clear, while "AB==" sets one and is
  // refused although it would decode to the same byte.
  const Case cases[] = {
      {R"("AAAAAAAAAAAAAAAAAAAAAA==")", ""},
      {R"("")", ""},  // any length reads; the directory judges it
      {R"("AAAAAAAAAAAAAAAAAAAAAA")", "invalid value: not canonical base64"},
      {R"("AAAAAAAAAAAAAAAAAAAAAB==")", "invalid value: not canonical base64"},
      {"[0,0]", "invalid type: sequence, expected a base64 string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash_member);
    const std::string error = error_of(
        [&] { read_blackhole_record_text(R"({"identity_hash":)" + c.hash_member + tail); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // Just the beginning is compared, so the message may go on after the expected text. The full
      // message is printed on a mismatch.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
  }
}

TEST(BlackholeRecordCodec, CapsuleRequestsAndTheirAnswerRoundTrip) {
  const base::Instant noon = base::parse_rfc3339("2026-03-01T12:00:00Z");
  struct Case {
    records::DirectoryOp op;
    std::string written;
  };
  // Requests differ from the stored rule in two ways: the hash is an array of numbers rather than
  // base64, and an unset until or reason is written as null rather than left out. An empty reason
  // stays "" and is not turned into null.
  const Case cases[] = {
      {op::BlackholeList{}, R"("BlackholeList")"},
      {op::BlackholeUpsert{{1, 2}, std::nullopt, std::nullopt},
       R"({"BlackholeUpsert":{"identity_hash":[1,2],"until":null,"reason":null}})"},
      {op::BlackholeUpsert{{255}, noon, ""},
       R"({"BlackholeUpsert":{"identity_hash":[255],"until":"2026-03-01T12:00:00Z","reason":""}})"},
      {op::BlackholeRemove{{}}, R"({"BlackholeRemove":{"identity_hash":[]}})"},
      {op::BlackholeRecordHit{{7}}, R"({"BlackholeRecordHit":{"identity_hash":[7]}})"},
      {op::BlackholePruneExpired{noon},
       R"({"BlackholePruneExpired":{"now":"2026-03-01T12:00:00Z"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_directory_op(c.op), c.written);
    EXPECT_EQ(read_directory_op_bytes(c.written), c.op);
  }
  // The request without content is written as a bare string, but the object form with null is read
  // as well.
  EXPECT_EQ(read_directory_op_bytes(R"({"BlackholeList":null})"),
            records::DirectoryOp(op::BlackholeList{}));
  // The request's fields may also come by position: hash, until, reason.
  EXPECT_EQ(read_directory_op_bytes(R"({"BlackholeUpsert":[[1],null,"r"]})"),
            records::DirectoryOp(op::BlackholeUpsert{{1}, std::nullopt, "r"}));
  // A number that does not fit in a byte is refused, not cut down to 0.
  EXPECT_EQ(error_of([] {
              read_directory_op_bytes(R"({"BlackholeRecordHit":{"identity_hash":[256]}})");
            }),
            "invalid value: integer `256`, expected u8");

  // A stored hash of any length crosses unchanged.
  BlackholeRecord odd = rule(hash_of(15, 9));
  odd.until = noon;
  // One rule without until and one with it, so both shapes pass through the same answer.
  const DirectoryOpResult answer = directory_result::BlackholeRules{{rule(hash_of(16, 1)), odd}};
  const std::string text = write_directory_op_result(answer);
  // The prefix is 37 characters long and ends with the quote that opens the hash, which shows that
  // the answer uses base64 where the requests use number arrays.
  EXPECT_EQ(text.substr(0, 37), R"({"BlackholeRules":[{"identity_hash":")");
  EXPECT_EQ(read_directory_op_result(text), answer);
  EXPECT_EQ(write_directory_op_result(directory_result::BlackholeRules{}),
            R"({"BlackholeRules":[]})");
}

}  // namespace
}  // namespace fenra::codecs
