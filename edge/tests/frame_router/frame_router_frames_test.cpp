/*
 * Pins the replication frame codec and the row peek by exact bytes and exact refusal texts. A
 * frame is encoded or spelt out byte by byte and decoded again, and the header values, the two
 * body tags and the kept JSON are compared. Decoding ends in one of three ways: a frame, no frame
 * and no error when the input does not start with the magic, or a FrameError when something after
 * the magic is wrong. The row peek is separate and reads two members out of a wrapped attestation.
 * The tests share constants and helpers but no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/edge/frame_router/frame.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"

namespace fenra::edge::frame_router {
namespace {

namespace json = base::json;

// Puts kind before type and is already compact, so writing the decoded value must give back this
// very text.
const std::string kPull =
    R"({"kind":"transport_destination","type":"pull","subject_key_id":"k-1"})";

// A plain literal ends at its first zero byte here; bytes with zeros inside need a std::string of
// explicit length.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> v3(std::uint8_t flags, std::uint64_t round, std::string_view body) {
  return encode_frame_v3(flags, round, body);
}

TEST(FrameHeader, EncodesTheFixedLayout) {
  EXPECT_EQ(encode_frame(1, "{}"), bytes("FRPL\x01{}"));
  // Magic 4, version 1, flags 1 and round 8 bytes make a header of 14, and the body brings it to
  // 16. The round's bytes all differ, so the text also shows that the highest one goes first.
  const std::vector<std::uint8_t> three = v3(1, 0x0102030405060708ULL, "{}");
  EXPECT_EQ(three, bytes(std::string("FRPL\x03\x01\x01\x02\x03\x04\x05\x06\x07\x08{}", 16)));
}

TEST(FrameHeader, DecodesRequestsRepliesAndTheBodyTags) {
  const auto one = decode_frame(encode_frame(1, kPull));
  ASSERT_TRUE(one);
  // A frame without a round reads as 0, a value version 3 refuses, so it cannot be taken for a
  // real round.
  EXPECT_EQ(one->round, 0u);
  EXPECT_EQ(one->flags, kFlagsAbsent);
  EXPECT_FALSE(one->is_reply());  // versions 1 and 2 are always requests
  EXPECT_EQ(one->message.type, MessageType::pull);
  EXPECT_EQ(one->message.kind, replication::EnvelopeKind::transport_destination);
  // The tag need not come first; every member is kept for the session.
  EXPECT_EQ(json::write_compact(one->message.value), kPull);

  // White space after the body is accepted, unlike the trailing x refused in the next test.
  const auto reply = decode_frame(v3(1, 77,
                                     R"({"type":"deliver","kind":"key","envelopes":[]} )"
                                     "\n"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_reply());
  EXPECT_EQ(reply->round, 77u);
  EXPECT_EQ(reply->message.type, MessageType::deliver);
  const auto request = decode_frame(v3(0, 1, R"({"type":"summary","kind":"key","refs":[]})"));
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->is_reply());
  // A version 2 frame may carry any kind.
  EXPECT_TRUE(decode_frame(encode_frame(2, R"({"type":"fetch","kind":"key_grant","want":[]})")));
}

TEST(FrameHeader, RefusalsAsTheirTexts) {
  // It has 41 characters, so an x after it stands at column 42: columns count from the start of
  // the body and leave out the header.
  const std::string valid = R"({"type":"summary","kind":"key","refs":[]})";
  // Cases marked as having a valid body show that the header alone is enough for a refusal. The
  // version 3 frame of 13 bytes is one short of its header. A missing member is reported at the
  // closing brace, as at column 36, and a repeated one at the end of its second name, as at column
  // 34.
  const struct {
    const char* name;
    std::vector<std::uint8_t> frame;
    FrameError::Kind kind;
    std::string text;
  } cases[] = {
      {"magic alone", bytes("FRPL"), FrameError::Kind::Decode,
       "replication message decode failed: replication frame truncated — magic present but "
       "version byte missing"},
      {"v3 of 13 bytes", bytes(std::string("FRPL\x03\x00\x00\x00\x00\x00\x00\x00\x01", 13)),
       FrameError::Kind::Decode,
       "replication message decode failed: v3 replication frame truncated — FLAGS/ROUND "
       "preamble missing"},
      {"reserved flags, valid body", v3(2, 5, valid), FrameError::Kind::Decode,
       "replication message decode failed: v3 replication frame sets reserved FLAGS bits "
       "(0b00000010) — refused"},
      {"flags 0xff", v3(0xff, 5, valid), FrameError::Kind::Decode,
       "replication message decode failed: v3 replication frame sets reserved FLAGS bits "
       "(0b11111111) — refused"},
      {"round 0, valid body", v3(0, 0, valid), FrameError::Kind::Decode,
       "replication message decode failed: v3 replication frame carries ROUND = 0 — a round id "
       "is never zero"},
      {"version 4", encode_frame(4, valid), FrameError::Kind::UnknownVersion,
       "unknown replication wire-protocol version: 0x4"},
      {"version 0", encode_frame(0, valid), FrameError::Kind::UnknownVersion,
       "unknown replication wire-protocol version: 0x0"},
      {"trailing x", v3(0, 9, valid + "x"), FrameError::Kind::Decode,
       "replication message decode failed: trailing characters at line 1 column 42"},
      {"empty v3 body", v3(0, 9, ""), FrameError::Kind::Decode,
       "replication message decode failed: EOF while parsing a value at line 1 column 0"},
      {"no kind", encode_frame(1, R"({"type":"pull","subject_key_id":"k"})"),
       FrameError::Kind::Decode,
       "replication message decode failed: missing field `kind` at line 1 column 36"},
      {"no type", encode_frame(1, R"({"kind":"key","refs":[]})"), FrameError::Kind::Decode,
       "replication message decode failed: missing field `type` at line 1 column 24"},
      {"kind twice", encode_frame(1, R"({"type":"pull","kind":"key","kind":"key"})"),
       FrameError::Kind::Decode,
       "replication message decode failed: duplicate field `kind` at line 1 column 34"},
      {"unknown type", encode_frame(1, R"({"type":"push","kind":"key"})"), FrameError::Kind::Decode,
       "replication message decode failed: unknown variant `push`, expected one of `summary`, "
       "`diff`, `fetch`, `deliver`, `pull`, `cursor_pull` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    try {
      decode_frame(c.frame);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const FrameError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.what(), c.text) << c.name;
    }
  }
  // No frame at all, and no error: short, or another magic.
  EXPECT_FALSE(decode_frame(bytes("FRP")));
  EXPECT_FALSE(decode_frame(bytes("")));
  // Lacks the magic, so it counts as something other than a replication frame and not as a broken
  // one.
  EXPECT_FALSE(decode_frame(bytes(R"({"type":"pull"})")));
}

TEST(RowPeek, ReadsTheTwoMembersFromTheWrapper) {
  const RowPeek object = read_signed_attestation_row_peek(
      R"({"extra":1,"attestation":{"attestation_id":"a","attestation_type":"delegates_to",)"
      R"("attestation_envelope":{"owner":"o"},"more":[1,{"x":2}]}})");
  EXPECT_EQ(object.attestation_type, "delegates_to");
  EXPECT_EQ(json::write_compact(object.attestation_envelope), R"({"owner":"o"})");
  // The positional form: the outer array wraps one attestation, whose first element is the
  // envelope and second the type. A null envelope counts as present.
  const RowPeek array = read_signed_attestation_row_peek(R"([[null,"vouches_for"]]  )");
  EXPECT_EQ(array.attestation_type, "vouches_for");
  EXPECT_TRUE(array.attestation_envelope.is_null());

  // The repeated attestation shows that the wrapper is read to its end even after both wanted
  // members were found.
  const struct {
    const char* row;
    const char* text;
  } refusals[] = {
      {R"({"attestation":["only-one"]})",
       "invalid length 1, expected struct RowPeek with 2 elements at line 1 column 27"},
      {R"({"attestation":{"attestation_envelope":{}}})",
       "missing field `attestation_type` at line 1 column 42"},
      {R"({"attestation":{"attestation_type":"a","attestation_type":"b","attestation_envelope":1}})",
       "duplicate field `attestation_type` at line 1 column 57"},
      {R"({"other":1})", "missing field `attestation` at line 1 column 11"},
      {R"({"attestation":{"attestation_type":"a","attestation_envelope":1},"attestation":1})",
       "duplicate field `attestation` at line 1 column 78"},
      {R"([])",
       "invalid length 0, expected struct SignedAttestation with 1 element at line 1 column 2"},
      {R"({"attestation":{"attestation_type":"a","attestation_envelope":1}} x)",
       "trailing characters at line 1 column 67"},
  };
  for (const auto& c : refusals) {
    try {
      read_signed_attestation_row_peek(c.row);
      ADD_FAILURE() << c.row << ": read";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.row;
    }
  }
}

}  // namespace
}  // namespace fenra::edge::frame_router
