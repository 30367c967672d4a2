/*
 * Pins how accord carriers and federation announcements are read, written and laid out for
 * signing. Small helpers run the decoder over a string and return either its result or its error
 * text. The signing tests build the expected bytes by hand, field by field, and compare them
 * whole, so a moved, added or dropped field fails. Both layouts start from the announcement made
 * by one shared builder, which leaves the optional members unset.
 */
#include "fenra/codecs/accord_carrier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::AccordCarrier;
using records::AnnouncementKind;
using records::FederationAnnouncement;

// Decodes one value and then finishes the reader, so the whole text has to be that value; nullopt
// here stands for a JSON null, not for a failure, which throws.
std::optional<AccordCarrier> carrier(const std::string& text) {
  json::Reader reader(text);
  auto out = decode_accord_carrier(reader);
  reader.finish();
  return out;
}

// An empty result means the text was accepted, so a case expecting a message fails if parsing
// succeeds.
std::string carrier_error(const std::string& text) {
  try {
    carrier(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

void append(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> b) {
  out.insert(out.end(), b);
}
// Writes the length as eight big-endian bytes but fills only the last one, so it is right for
// strings of at most 255 bytes.
void lp(std::vector<std::uint8_t>& out, std::string_view s) {
  append(out, {0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(s.size())});
  out.insert(out.end(), s.begin(), s.end());
}

TEST(AccordCarrierCodec, ReadsObjectArrayAndNull) {
  EXPECT_EQ(carrier(R"({"payload_bytes":[],"rationale":null})"), AccordCarrier{});
  EXPECT_EQ(carrier(R"({"rationale":"r","x":{},"payload_bytes":[0,255]})"),
            (AccordCarrier{{0, 255}, "r"}));
  // One element is enough in the array form, since the rationale may be left off the end.
  EXPECT_EQ(carrier("[[7,8]]"), (AccordCarrier{{7, 8}, std::nullopt}));
  EXPECT_EQ(carrier("null"), std::nullopt);
  std::string out;
  write_accord_carrier(AccordCarrier{{1, 20, 255}, std::nullopt}, out);
  EXPECT_EQ(out, R"({"payload_bytes":[1,20,255]})");
}

// Columns count from 1: a missing member is reported at the closing brace, and a repeated one at
// the end of the second key, before its value.
TEST(AccordCarrierCodec, RefusedForms) {
  EXPECT_EQ(carrier_error(R"({"rationale":"r"})"),
            "missing field `payload_bytes` at line 1 column 17");
  EXPECT_EQ(carrier_error(R"({"payload_bytes":[256]})"),
            "invalid value: integer `256`, expected u8 at line 1 column 21");
  EXPECT_EQ(carrier_error(R"({"payload_bytes":"AAEC"})"),
            "invalid type: string \"AAEC\", expected a sequence at line 1 column 23");
  EXPECT_EQ(carrier_error("[]"),
            "invalid length 0, expected struct AccordCarrier with 2 elements at line 1 column 2");
  EXPECT_EQ(carrier_error(R"([[],null,1])"), "trailing characters at line 1 column 10");
  EXPECT_EQ(carrier_error("true"),
            "invalid type: boolean `true`, expected struct AccordCarrier at line 1 column 4");
  EXPECT_EQ(carrier_error(R"({"payload_bytes":[],"payload_bytes":[]})"),
            "duplicate field `payload_bytes` at line 1 column 35");
}

FederationAnnouncement announcement() {
  FederationAnnouncement a;
  a.priority = records::AnnouncementPriority::AccordCarrier;
  a.authority_class = records::AuthorityClass::HumanityAccord;
  a.kind = {AnnouncementKind::Kind::Deprecation, {}};
  a.title = "t";
  a.body = "bd";
  // Just under a second, so truncating to milliseconds gives 999 while rounding to nearest would
  // give 1000.
  a.expires_at = base::parse_rfc3339("1970-01-01T00:00:00.999999Z");
  return a;
}

TEST(AccordSigningBytes, LayoutWithoutOptionalMembers) {
  std::vector<std::uint8_t> want = bytes("fenra-edge-federation-announcement-accord-v1");
  lp(want, "accord_carrier");
  // The kind goes in as JSON text, quotes included, unlike the bare priority and authority words
  // around it.
  lp(want, "\"deprecation\"");  // 13 bytes
  lp(want, "t");
  lp(want, "bd");
  lp(want, "humanity_accord");
  append(want, {0x00, 0x00});                    // no carrier, no supersedes
  append(want, {0, 0, 0, 0, 0, 0, 0x03, 0xe7});  // 999 ms
  append(want, {0, 0, 0, 0, 0, 0, 0, 0});        // no evidence refs
  EXPECT_EQ(announcement_accord_signing_bytes(announcement()), want);
}

TEST(AccordSigningBytes, LayoutWithEveryMember) {
  FederationAnnouncement a = announcement();
  a.kind = {AnnouncementKind::Kind::Custom, "say \"hi\""};
  a.accord_payload = AccordCarrier{{7, 8}, std::nullopt};
  a.supersedes = "old";
  a.evidence_refs = {"e1", "e22"};
  a.expires_at = base::Instant{-1, 500'000'000};  // 1969: rounded down to -500 ms

  std::vector<std::uint8_t> want = bytes("fenra-edge-federation-announcement-accord-v1");
  lp(want, "accord_carrier");
  lp(want, R"({"custom":"say \"hi\""})");
  lp(want, "t");
  lp(want, "bd");
  lp(want, "humanity_accord");
  append(want, {0x01});
  lp(want, R"({"payload_bytes":[7,8]})");
  append(want, {0x01});
  lp(want, "old");
  // -500 as a 64-bit two's complement number: the low 16 bits are 65536 - 500 = 65036, or 0xfe0c,
  // and the higher bytes are all 0xff.
  append(want, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x0c});
  append(want, {0, 0, 0, 0, 0, 0, 0, 2});
  lp(want, "e1");
  lp(want, "e22");
  EXPECT_EQ(announcement_accord_signing_bytes(a), want);

  // The co-signatures are outside the bytes.
  FederationAnnouncement signed_copy = a;
  signed_copy.accord_signatures.push_back({"k", "sig", std::nullopt});
  EXPECT_EQ(announcement_accord_signing_bytes(signed_copy), want);
}

TEST(FederationAnnouncementCodec, RoundTripsTheBody) {
  const std::string text =
      R"({"priority":"urgent","authority_class":"root_wa","kind":{"custom":"x"},"title":"T",)"
      R"("body":"B","expires_at":"2030-01-01T00:00:00Z","evidence_refs":["r"],)"
      R"("accord_signatures":[{"key_id":"k","signature_ed25519_base64":"e"}],)"
      R"("supersedes":"s","accord_payload":{"payload_bytes":[1]}})";
  const FederationAnnouncement a = read_federation_announcement_text(text);
  EXPECT_EQ(a.kind, (AnnouncementKind{AnnouncementKind::Kind::Custom, "x"}));
  // Byte equality works because the input already has its members in the writer's order and no
  // spaces.
  EXPECT_EQ(write_federation_announcement(a), text);
  const FederationAnnouncement unit = read_federation_announcement_text(
      R"({"priority":"advisory","authority_class":"wa_quorum","kind":"key_rotation",)"
      R"("title":"","body":"","expires_at":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ(unit.kind.kind, AnnouncementKind::Kind::KeyRotation);
  EXPECT_FALSE(unit.accord_payload || unit.supersedes);
  EXPECT_TRUE(unit.evidence_refs.empty() && unit.accord_signatures.empty());
}

}  // namespace
}  // namespace fenra::codecs
