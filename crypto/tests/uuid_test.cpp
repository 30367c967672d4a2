#include "fenra/crypto/uuid.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace fenra::crypto {
namespace {

// The form, the version nibble and the variant bits hold for every draw, and draws differ (a
// formatter that dropped or reordered bytes, or a source that repeated, shows here).
TEST(RandomUuidV4, HasTheVersionFourFormAndIsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(id[at], '-') << id;
      } else {
        ASSERT_TRUE((id[at] >= '0' && id[at] <= '9') || (id[at] >= 'a' && id[at] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The text keeps the bytes in order (a fixed pattern pins every position) and sets no bits of
// its own; the binary draw carries the version and variant bits.
TEST(UuidText, WritesTheBytesInOrderAsGiven) {
  UuidBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(uuid_text(bytes), "00112233-4455-6677-8899-aabbccddeeff");
  bytes.fill(0);
  EXPECT_EQ(uuid_text(bytes), "00000000-0000-0000-0000-000000000000");
  for (int i = 0; i < 50; ++i) {
    const UuidBytes drawn = random_uuid_v4_bytes();
    EXPECT_EQ(drawn[6] >> 4, 4);
    EXPECT_EQ(drawn[8] >> 6, 2);
  }
}

// Every accepted text form gives the one stored form; each refusal names its fault.
TEST(ReadUuidText, TakesTheFourFormsAndNamesEachFault) {
  const std::string canonical = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  const struct {
    std::string text;
    std::optional<std::string> uuid;
    std::string reason;
  } cases[] = {
      {canonical, canonical, ""},
      {"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B", canonical, ""},
      {"0f8e2c4a1b3d4e5f8a9b0c1d2e3f4a5b", canonical, ""},
      {"{" + canonical + "}", canonical, ""},
      {"URN:uuid:" + canonical, canonical, ""},
      {"", std::nullopt, "invalid length 0"},
      {canonical + "0", std::nullopt, "invalid length 37"},
      {"urn:uuid:" + canonical.substr(1), std::nullopt, "invalid length 44"},
      {"{" + canonical + ")", std::nullopt, "invalid length 38"},
      {"0f8e2c4a_1b3d-4e5f-8a9b-0c1d2e3f4a5b", std::nullopt,
       "invalid group separator at position 8"},
      {"0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5g", std::nullopt, "invalid character"},
      {"+f8e2c4a1b3d4e5f8a9b0c1d2e3f4a5b", std::nullopt, "invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string reason;
    EXPECT_EQ(read_uuid_text(c.text, reason), c.uuid);
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
}  // namespace fenra::crypto
