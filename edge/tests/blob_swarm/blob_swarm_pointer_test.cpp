// The swarm reads a row's pointer into the files' own type, by its own rules: lenient where a
// member is absent, strict on the address, the tier word and the content field.

#include <gtest/gtest.h>

#include "fenra/base/json/reader.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/edge/files/file_row.hpp"

namespace fenra::edge::blob_swarm {
namespace {

namespace json = base::json;

const std::string kSha(64, 'A');

TEST(SwarmPointerReading, FillsTheFilesPointerByTheSwarmsRules) {
  // Absent tier and content field read as their defaults; the result is the files' pointer.
  const std::optional<files::BlobPointer> bare = read_blob_pointer(
      json::parse(R"({"content_sha256":")" + kSha + R"(","community_key_id":""})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->tier, "plaintext");
  EXPECT_EQ(bare->content_field, "body");
  EXPECT_EQ(pointer_tier(*bare), federation::CryptoTier::Plaintext);

  const std::optional<files::BlobPointer> full = read_blob_pointer(json::parse(
      R"({"content_sha256":")" + kSha +
      R"(","community_key_id":"c1","tier":"community_dek","epoch":4,"size":9,)"
      R"("stream_id":"s","media_type":"text/plain","content_field":"preview","codec":"x"})"));
  ASSERT_TRUE(full);
  files::BlobPointer want;
  want.content_sha256 = kSha;
  want.community_key_id = "c1";
  want.tier = "community_dek";
  want.epoch = 4;
  want.size = 9;
  want.stream_id = "s";
  want.media_type = "text/plain";
  want.content_field = "preview";
  EXPECT_EQ(*full, want);  // the codec is not a member the swarm reads
  EXPECT_EQ(pointer_tier(*full), federation::CryptoTier::CommunityDek);

  const std::string not_pointers[] = {
      R"({"content_sha256":"abc","community_key_id":""})",
      R"({"content_sha256":")" + kSha + R"("})",
      R"({"content_sha256":")" + kSha + R"(","community_key_id":"","tier":"CommunityDek"})",
      R"({"content_sha256":")" + kSha + R"(","community_key_id":"","content_field":"head"})",
      R"({"content_sha256":")" + kSha + R"(","community_key_id":"","size":"9"})",
  };
  for (const std::string& text : not_pointers) {
    EXPECT_FALSE(read_blob_pointer(json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace fenra::edge::blob_swarm
