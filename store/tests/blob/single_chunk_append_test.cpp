// The one-chunk append every blob storage inherits: it runs the batch append with a run of that
// one chunk, hands the batch's arguments through unchanged, and answers that chunk's address or
// throws that chunk's refusal as the batch gave it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/common/blob/not_carried.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobError;
using federation::BlobHash;
using federation::ChunkSlotAnswer;
using federation::CryptoTier;

// A batch append that records the run it was given and answers with a fixed list.
class ScriptedAppend final : public NotCarriedBlobStorage {
 public:
  explicit ScriptedAppend(std::vector<ChunkSlotAnswer> answers) : answers_(std::move(answers)) {}
  using federation::BlobStorage::put_blob_chunk;
  std::vector<ChunkSlotAnswer> put_blob_chunk(const federation::StreamAppend& run) const override {
    runs.push_back(run);
    return answers_;
  }
  mutable std::vector<federation::StreamAppend> runs;

 private:
  std::vector<ChunkSlotAnswer> answers_;
};

BlobHash filled(std::uint8_t byte) {
  BlobHash hash{};
  hash.fill(byte);
  return hash;
}

BlobHash append_one(const ScriptedAppend& storage) {
  return storage.put_blob_chunk("stream-1", 7, federation::blob_body::Inline{{1, 2, 3}}, 3, 2,
                                "community", CryptoTier::CommunityDek, "c1", "writer-a",
                                federation::BlobEpochBinding{"c1", "m1", 2}, std::nullopt);
}

TEST(SingleChunkAppend, RunsTheBatchWithTheOneChunkAndAnswersItsAddress) {
  const ScriptedAppend storage({filled(0xab)});
  EXPECT_EQ(append_one(storage), filled(0xab));
  ASSERT_EQ(storage.runs.size(), 1u);
  const federation::StreamAppend& run = storage.runs.front();
  EXPECT_EQ(run.stream_id, "stream-1");
  EXPECT_EQ(run.cohort_scope, "community");
  EXPECT_EQ(run.tier, CryptoTier::CommunityDek);
  EXPECT_EQ(run.epoch, 2u);
  EXPECT_EQ(run.community_key_id, "c1");
  EXPECT_EQ(run.writer_key_id, "writer-a");
  ASSERT_TRUE(run.binding.has_value());
  EXPECT_EQ(run.binding->minter_key_id, "m1");
  ASSERT_EQ(run.chunks.size(), 1u);
  EXPECT_EQ(run.chunks.front().seq, 7u);
  EXPECT_EQ(run.chunks.front().plaintext_size, 3u);
}

TEST(SingleChunkAppend, ThrowsTheChunksRefusalWithTheBatchsOwnText) {
  const ScriptedAppend storage({BlobError::invalid_argument("put_blob_chunk: epoch 2 is closed")});
  try {
    (void)append_one(storage);
    ADD_FAILURE() << "expected the chunk's refusal";
  } catch (const BlobError& error) {
    EXPECT_EQ(error.kind(), BlobError::Kind::InvalidArgument);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("put_blob_chunk: epoch 2 is closed"));
  }
}

TEST(SingleChunkAppend, ABatchThatAnswersNothingIsABrokenStoreNotARefusal) {
  const ScriptedAppend storage({});
  try {
    (void)append_one(storage);
    ADD_FAILURE() << "expected the internal failure";
  } catch (const BlobError&) {
    ADD_FAILURE() << "an empty answer list is no chunk refusal";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "a batch of one answers with one result");
  }
}

}  // namespace
}  // namespace fenra::store::test
