// The drive listing's resume token: what it writes, what it reads back, and the tokens it
// refuses.

#include "routes/drive/drive_cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"

namespace fenra::server::routes::drive {
namespace {

std::string token_of(std::string_view json_text,
                     base::Base64Alphabet alphabet = base::Base64Alphabet::kUrlSafe,
                     base::Base64Padding padding = base::Base64Padding::kUnpadded) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json_text.data());
  return base::base64_encode({bytes, json_text.size()}, alphabet, padding);
}

records::AttestationCursor at(std::string id) {
  records::AttestationCursor cursor;
  cursor.version = "v1";
  cursor.last_asserted_at = base::Instant::from_unix_nanos(1'767'225'600'123'000'000);
  cursor.last_attestation_id = std::move(id);
  return cursor;
}

TEST(DriveCursor, WritesCompactJsonInUnpaddedUrlSafeBase64AndReadsItBack) {
  const DriveCursor none{"family:fam-1", std::nullopt};
  EXPECT_EQ(encode_drive_cursor(none), token_of(R"({"room":"family:fam-1","at":null})"));
  const DriveCursor some{"self:owner-\"q\"", at("file-ab")};
  const std::string token = encode_drive_cursor(some);
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  const std::vector<std::uint8_t> raw =
      base::base64_decode(token, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded);
  EXPECT_EQ(std::string(raw.begin(), raw.end()),
            R"({"room":"self:owner-\"q\"","at":{"version":"v1",)"
            R"("last_asserted_at":"2026-01-01T00:00:00.123Z","last_attestation_id":"file-ab"}})");
  for (const DriveCursor& cursor : {none, some}) {
    EXPECT_EQ(decode_drive_cursor(encode_drive_cursor(cursor)), cursor);
  }
}

TEST(DriveCursor, ReadsTheFormsTheListingAccepts) {
  struct Case {
    std::string token;
    DriveCursor want;
  };
  const std::string room_only = token_of(R"({"room":"self:o"})");
  const std::vector<Case> cases = {
      {room_only, {"self:o", std::nullopt}},
      {" \t" + room_only + "\n\u00a0\u3000", {"self:o", std::nullopt}},
      {token_of(R"( {"x":[1,{"y":2}],"at":null,"room":"self:o"} )"), {"self:o", std::nullopt}},
      {token_of(R"(["community:c"])"), {"community:c", std::nullopt}},
      {token_of(R"(["self:o",{"version":"v1","last_asserted_at":"2026-01-01T00:00:00.123Z",)"
                R"("last_attestation_id":"f"}])"),
       {"self:o", at("f")}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_drive_cursor(c.token), c.want) << c.token;
}

TEST(DriveCursor, RefusesEveryOtherToken) {
  // Texts whose tokens differ between the forms: one needs padding, one a '+' of the standard
  // alphabet.
  const std::string good = R"({"room":"self:o?>","at":null})";
  const std::string plus = R"({"room":"self:o??>","at":null})";
  const std::vector<std::string> refused = {
      "",
      "   ",
      token_of(good, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kPadded),
      token_of(plus, base::Base64Alphabet::kStandard, base::Base64Padding::kUnpadded),
      token_of(good + "x"),
      token_of(good + " {}"),
      token_of(R"({"at":null})"),
      token_of(R"({"room":"a","room":"b"})"),
      token_of(R"({"room":"a","at":null,"at":null})"),
      token_of(R"({"room":"a","at":{"version":"v1"}})"),
      token_of(R"({"room":"a","at":5})"),
      token_of(R"({"room":7})"),
      token_of(R"([])"),
      token_of(R"(["a",null,3])"),
      token_of("\"self:o\""),
      "not*base64",
  };
  ASSERT_NE(refused[2], token_of(good));
  ASSERT_NE(refused[3], token_of(plus));
  ASSERT_TRUE(decode_drive_cursor(token_of(good)) && decode_drive_cursor(token_of(plus)));
  for (const std::string& token : refused) EXPECT_FALSE(decode_drive_cursor(token)) << token;
}

}  // namespace
}  // namespace fenra::server::routes::drive
