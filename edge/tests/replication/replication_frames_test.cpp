// Replication frames byte for byte: preambles of the three versions, every message type's JSON,
// and the refusals of the decoder in the order it checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/edge/replication/protocol.hpp"

namespace fenra::edge::replication {
namespace {

// Copies by the view's length, so a zero byte inside the payload survives. A bare literal would be
// cut at its first zero byte when it becomes a view, so payloads containing one reach this as a
// std::string built with an explicit length.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Consecutive bytes counting up from `first`: hash_of(1) holds 1, 2, ... 32. Every position
// differs from its neighbours, so a shifted or reordered hash cannot compare equal. The cast wraps
// past 255, whereas hash_json does not.
EnvelopeHash hash_of(std::uint8_t first) {
  EnvelopeHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(first + i);
  return h;
}

// The JSON array matching hash_of for a `first` of up to 224. The sum is an int and does not wrap,
// so a higher start yields a number that is no byte: hash_json(230) reaches 256 at i = 26, which
// BodyReadingRules uses as a refusal.
std::string hash_json(std::uint8_t first) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(first + i);
  return out + "]";
}

TEST(ReplicationFrames, EveryMessageTypeWritesItsCompactJsonAndReadsBack) {
  struct Case {
    ReplicationMessage message;
    std::string json;
  };
  // Besides plain values, the cases cover the edges of the writer: an empty `want`, an empty body
  // beside a filled one, a quote that must be escaped, and an absent `since`, which is left out
  // rather than written as null. The Instant holds seconds and nanoseconds, so 120'000'000 prints
  // as .120.
  const std::vector<Case> cases = {
      {SummaryMessage{EnvelopeKind::key, {{hash_of(0), 7}}},
       R"({"type":"summary","kind":"key","refs":[{"envelope_hash":)" + hash_json(0) +
           R"(,"seq":7}]})"},
      {DiffMessage{EnvelopeKind::community, {hash_of(1)}},
       R"({"type":"diff","kind":"community","want":[)" + hash_json(1) + "]}"},
      {FetchMessage{EnvelopeKind::key_grant, {}},
       R"({"type":"fetch","kind":"key_grant","want":[]})"},
      {DeliverMessage{EnvelopeKind::attestation, {{1, 2, 255}, {}}},
       R"({"type":"deliver","kind":"attestation","envelopes":[[1,2,255],[]]})"},
      {PullMessage{EnvelopeKind::identity_occurrence, "k\"1"},
       R"({"type":"pull","kind":"identity_occurrence","subject_key_id":"k\"1"})"},
      {CursorPullMessage{EnvelopeKind::accord_quorum_evidence, std::nullopt},
       R"({"type":"cursor_pull","kind":"accord_quorum_evidence"})"},
      {CursorPullMessage{EnvelopeKind::accord_quorum_evidence,
                         base::Instant{1'700'000'000, 120'000'000}},
       R"({"type":"cursor_pull","kind":"accord_quorum_evidence","since":"2023-11-14T22:13:20.120Z"})"},
  };
  // The text is compared exactly, which fixes member order and the lack of whitespace as well as
  // the values. Reading is checked against the expected text, not the writer's output, so matching
  // errors in both directions cannot cancel out.
  for (const auto& c : cases) {
    EXPECT_EQ(message_to_json(c.message), c.json);
    EXPECT_EQ(message_from_json(c.json), c.message) << c.json;
  }
}

TEST(ReplicationFrames, EveryByteValueOfABodyWritesAsItsDecimalDigits) {
  // Two bodies, every byte value in each (the second reversed), so the digits of one body and
  // the room made for the next do not bleed into each other.
  std::vector<std::uint8_t> up(256);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int i = 0; i < 256; ++i) up[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> down(up.rbegin(), up.rend());
  // Builds the expected text without the code under test. std::to_string receives the byte
  // promoted to int, so 65 gives "65" and not the letter A.
  auto digits = [](const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i)
      out += (i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
  };
  // In this order the first body ends in 255 and the second begins with it, then runs down to the
  // single digit 0, so widths of one, two and three digits are written both growing and shrinking.
  const ReplicationMessage deliver = DeliverMessage{EnvelopeKind::attestation, {up, down}};
  const std::string json = R"({"type":"deliver","kind":"attestation","envelopes":[)" +
                           digits(up) + "," + digits(down) + "]}";
  EXPECT_EQ(message_to_json(deliver), json);
  EXPECT_EQ(message_from_json(json), deliver);
}

TEST(ReplicationFrames, PreamblesOfTheThreeVersions) {
  const ReplicationMessage m = FetchMessage{EnvelopeKind::key, {}};
  const std::string body = message_to_json(m);
  // The version-1 preamble is 5 bytes: the four magic letters and the version byte. The JSON body
  // follows directly.
  const auto v1 = encode_frame(m, 1);
  ASSERT_EQ(v1.size(), body.size() + 5);
  EXPECT_EQ(std::string(v1.begin(), v1.begin() + 5), std::string("FRPL\x01", 5));
  // The version-3 preamble is 14 bytes: 4 of magic, 1 version, 1 flags and 8 of round id. The
  // eight bytes of the round differ from each other, so the comparison also proves that it is
  // written most significant byte first.
  const auto v3 = encode_frame_v3(m, kFlagReply, 0x0102030405060708ull);
  ASSERT_EQ(v3.size(), body.size() + 14);
  const std::vector<std::uint8_t> pre = {'F', 'R', 'P', 'L', 3, 1, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::vector<std::uint8_t>(v3.begin(), v3.begin() + 14), pre);

  // Version 1 carries neither flags nor a round, so `reply` stays empty and `round` reads 0. That
  // 0 cannot be mistaken for a version-3 round, because a version-3 frame with round 0 is refused.
  const auto d1 = decode_frame(v1);
  ASSERT_TRUE(d1);
  EXPECT_FALSE(d1->reply.has_value());
  EXPECT_EQ(d1->round, 0u);
  const auto d3 = decode_frame(v3);
  ASSERT_TRUE(d3);
  EXPECT_EQ(d3->reply, std::optional<bool>(true));
  EXPECT_EQ(d3->round, 0x0102030405060708ull);
  EXPECT_EQ(d3->message, m);
  // Cleared flags give a present `false`, distinct from the empty `reply` of a version-1 frame.
  EXPECT_EQ(decode_frame(encode_frame_v3(m, 0, 9))->reply, std::optional<bool>(false));
  // The kind rule binds senders only: a version-1 frame of a late kind decodes.
  EXPECT_TRUE(decode_frame(encode_frame(FetchMessage{EnvelopeKind::key_grant, {}}, 1)));
  EXPECT_EQ(legacy_version_for(EnvelopeKind::location_proof), 1);
  EXPECT_EQ(legacy_version_for(EnvelopeKind::organization), 2);
}

// Without the complete four-letter magic the decoder returns an empty result and does not throw.
// Once the magic is there, a bad frame throws FrameError instead, as the next test checks.
TEST(ReplicationFrames, PayloadsThatAreNoFrame) {
  EXPECT_FALSE(decode_frame(bytes_of("FRP")));
  EXPECT_FALSE(decode_frame(bytes_of("{\"type\":\"diff\"}")));
  EXPECT_FALSE(decode_frame(bytes_of("")));
}

TEST(ReplicationFrames, RefusalsInCheckOrder) {
  const std::string diff = R"({"type":"diff","kind":"key","want":[]})";
  struct Case {
    std::string payload;
    FrameError::Kind kind;
    std::string text;
  };
  const std::string v3 = std::string("FRPL\x03", 5);
  // Round id 1 in eight bytes, most significant first. The explicit length is needed: read as a C
  // string, the literal would end at its first zero byte and be empty.
  const std::string round1 = std::string("\0\0\0\0\0\0\0\x01", 8);
  // Each payload gets further than the one before it through the version-3 checks: length,
  // reserved flag bits, zero round, then the body. The frame with flags 2 has a valid round and
  // body, so only the flag can be refused. The last two carry a readable body, so the version byte
  // alone decides.
  const std::vector<Case> cases = {
      {"FRPL", FrameError::Kind::Decode,
       "replication message decode failed: replication frame truncated — magic present but "
       "version byte missing"},
      // Short and with bad flags: the truncation is reported.
      {v3 + "\x07", FrameError::Kind::Decode,
       "replication message decode failed: v3 replication frame truncated — FLAGS/ROUND "
       "preamble missing"},
      {v3 + "\x02" + round1 + diff, FrameError::Kind::Decode,
       "replication message decode failed: v3 replication frame sets reserved FLAGS bits "
       "(0b00000010) — refused"},
      {v3 + std::string("\0", 1) + std::string(8, '\0') + diff, FrameError::Kind::Decode,
       "replication message decode failed: v3 replication frame carries ROUND = 0 — a round id "
       "is never zero"},
      {v3 + std::string("\0", 1) + round1, FrameError::Kind::Decode,
       "replication message decode failed: EOF while parsing a value at line 1 column 0"},
      {std::string("FRPL\x00", 5) + diff, FrameError::Kind::UnknownVersion,
       "unknown replication wire-protocol version: 0x0"},
      {std::string("FRPL\x04", 5) + diff, FrameError::Kind::UnknownVersion,
       "unknown replication wire-protocol version: 0x4"},
  };
  // ADD_FAILURE records a payload that decoded by mistake and lets the loop go on, so one run
  // reports every wrong case.
  for (const auto& c : cases) {
    try {
      decode_frame(bytes_of(c.payload));
      ADD_FAILURE() << "decoded: " << c.text;
    } catch (const FrameError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(ReplicationFrames, BodyReadingRules) {
  // The tag need not come first; a null `since` is absent; unknown members are ignored;
  // trailing whitespace is fine.
  EXPECT_EQ(message_from_json(R"({"kind":"key","subject_key_id":"s","type":"pull"})"),
            ReplicationMessage(PullMessage{EnvelopeKind::key, "s"}));
  EXPECT_EQ(message_from_json(R"({"type":"cursor_pull","kind":"key","since":null,"x":[1]})"
                              " \n\t\r"),
            ReplicationMessage(CursorPullMessage{EnvelopeKind::key, std::nullopt}));

  // Byte arrays read the same in the compact form and with whitespace in them; a hash of 33
  // bytes is refused.
  EnvelopeHash spaced{};
  // The same bytes as hash_of(0), so the spaced text and the compact hash_json(0) below must both
  // read to this one value.
  for (std::size_t i = 0; i < spaced.size(); ++i) spaced[i] = static_cast<std::uint8_t>(i);
  std::string loose_hash = "[ 0";
  for (int i = 1; i < 32; ++i) loose_hash += " , " + std::to_string(i);
  loose_hash += " ]";
  EXPECT_EQ(message_from_json(R"({"type":"diff","kind":"key","want":[)" + loose_hash + "]}"),
            ReplicationMessage(DiffMessage{EnvelopeKind::key, {spaced}}));
  EXPECT_EQ(message_from_json(R"({"type":"diff","kind":"key","want":[)" + hash_json(0) + "]}"),
            ReplicationMessage(DiffMessage{EnvelopeKind::key, {spaced}}));
  EXPECT_EQ(
      message_from_json(R"({"type":"deliver","kind":"key","envelopes":[[255,0,7],[ 1 ,2],[]]})"),
      ReplicationMessage(DeliverMessage{EnvelopeKind::key, {{255, 0, 7}, {1, 2}, {}}}));
  // Drops the closing bracket and appends one more number, giving 33 well-formed bytes. Only the
  // count is wrong.
  const std::string long_hash = hash_json(0).substr(0, hash_json(0).size() - 1) + ",9]";

  // Each text is paired with a fragment of its refusal, not the whole message, so the column can
  // shift without breaking a case. Each text breaks one rule, so the fragment shows which check
  // refused it.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"type":"diff","kind":"key","want":[)" + long_hash + "]}", "invalid length"},
      {R"({"kind":"key","want":[]})", "missing field `type`"},
      {R"({"type":"diff","want":[]})", "missing field `kind`"},
      {R"({"type":"summary","kind":"key"})", "missing field `refs`"},
      {R"({"type":"deliver","kind":"key"})", "missing field `envelopes`"},
      {R"({"type":"pull","kind":"key"})", "missing field `subject_key_id`"},
      {R"({"type":"diff","type":"diff","kind":"key","want":[]})", "duplicate field `type`"},
      {R"({"type":"diff","kind":"key","kind":"key","want":[]})", "duplicate field `kind`"},
      {R"({"type":"push","kind":"key"})",
       "unknown variant `push`, expected one of `summary`, `diff`, `fetch`, `deliver`, `pull`, "
       "`cursor_pull`"},
      {R"({"type":"diff","kind":"keys","want":[]})", "unknown variant `keys`"},
      {R"({"type":"diff","kind":"key","want":[[1,2]]})", "invalid length 2"},
      {R"({"type":"diff","kind":"key","want":[)" + hash_json(230) + "]}",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"deliver","kind":"key","envelopes":[[-1]]})", "expected u8"},
      {R"({"type":"diff","kind":"key","want":[]} {})", "trailing characters"},
  };
  for (const auto& [text, fragment] : refusals) {
    try {
      message_from_json(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const base::json::ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos)
          << text << " -> " << e.what();
      // A refusal also says where reading stopped. Each text is a single line, so the line number
      // is 1 throughout.
      EXPECT_NE(std::string(e.what()).find(" at line 1 column "), std::string::npos);
    }
  }
}

TEST(ReplicationFrames, KindTokensAndNames) {
  EXPECT_EQ(parse_envelope_kind("community_membership_listing"),
            EnvelopeKind::community_membership_listing);
  EXPECT_EQ(envelope_kind_name(EnvelopeKind::identity_occurrence), "IdentityOccurrence");
  // The refusal quotes the token and escapes what would hide it in a log line.
  for (const auto& [token, shown] : std::vector<std::pair<std::string, std::string>>{
           {"Key", "\"Key\""},
           {"", "\"\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"key\n", "\"key\\n\""},
           {std::string("\x01", 1), "\"\\u{1}\""},
       }) {
    try {
      parse_envelope_kind(token);
      ADD_FAILURE() << shown;
    } catch (const base::Error& e) {
      // The fixed prefix is 22 characters and the space after the token is one more, hence 23. For
      // "Key" with its quotes, `shown` is 5 long and 28 characters are compared. Including that
      // space makes sure nothing follows the closing quote.
      EXPECT_EQ(std::string(e.what()).substr(0, 23 + shown.size()),
                "unknown EnvelopeKind: " + shown + " ")
          << e.what();
    }
  }
  try {
    // Differs from a valid token only in its capital, so matching is case-sensitive. The whole
    // message is compared here, including the list of valid tokens and its order, so adding,
    // renaming or reordering a kind in that list means changing this text too.
    parse_envelope_kind("Key");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown EnvelopeKind: \"Key\" (valid: key, attestation, revocation, "
              "identity_occurrence, family, community, identity_occurrence_revocation, "
              "family_membership_revocation, community_membership_revocation, location_proof, "
              "organization, org_membership, partner_record, transport_destination, "
              "accord_quorum_evidence, key_grant, community_membership_widening, "
              "family_membership_widening, community_membership_listing)");
  }
}

}  // namespace
}  // namespace fenra::edge::replication
