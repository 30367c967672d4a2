// The plain federation-scope append of one stream chunk on both relational stores: the chunk is
// stored unsealed at scope "federation" with none of a scoped append's bindings, the size the
// body declares travels to the store, and every refusal is the store's with nothing written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/federation_chunk_append.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBody;
using federation::BlobBytes;
using federation::BlobError;
using federation::blob::append_federation_chunk;

BlobBytes bytes_of(std::string_view text) { return BlobBytes(text.begin(), text.end()); }
BlobBody inline_body(std::string_view text) {
  return federation::blob_body::Inline{bytes_of(text)};
}

template <typename Store>
class FederationChunkAppend : public BlobStorageOnBackends<Store> {
 protected:
  std::string refusal(std::uint64_t seq, BlobBody body) {
    try {
      append_federation_chunk(this->blobs(), "pub", seq, std::move(body), 0);
    } catch (const BlobError& error) {
      return error.what();
    }
    return "stored";
  }
  // Everything an append writes, counted: blob rows, index rows, stream rows.
  std::vector<std::int64_t> written() {
    return {this->rows("federation_blobs"), this->rows("federation_stream_chunks"),
            this->rows("federation_streams")};
  }
};

TYPED_TEST_SUITE(FederationChunkAppend, BlobBackends, BlobBackendNames);

TYPED_TEST(FederationChunkAppend, ChunksLandUnsealedAtTheFederationScopeWithTheirEpochLabel) {
  EXPECT_EQ(append_federation_chunk(this->blobs(), "pub", 0, inline_body("zero"), 7),
            crypto::sha256(bytes_of("zero")));
  EXPECT_EQ(append_federation_chunk(this->blobs(), "pub", 1, inline_body(""), 7),
            crypto::sha256(BlobBytes{}));
  const federation::StreamChunks listed = this->blobs().stream_chunks("pub");
  ASSERT_EQ(listed.chunks.size(), 2u);
  for (const federation::StreamChunk& chunk : listed.chunks) {
    SCOPED_TRACE(chunk.seq);
    EXPECT_EQ(chunk.cohort_scope, "federation");
    EXPECT_EQ(chunk.crypto_tier, federation::CryptoTier::Plaintext);
    EXPECT_EQ(chunk.epoch, 7u);  // the producer's label, as given
  }
  EXPECT_EQ(listed.chunks[0].size_bytes, 4u);
  EXPECT_EQ(listed.chunks[0].plaintext_size, 4u);
  EXPECT_EQ(listed.chunks[1].size_bytes, 0u);  // an empty body is a chunk of size 0
  ASSERT_TRUE(listed.stream);
  EXPECT_EQ(listed.stream->cohort_scope, "federation");
  EXPECT_EQ(listed.stream->community_key_id, std::nullopt);
  EXPECT_EQ(listed.stream->owner_key_id, std::nullopt);  // no writer key
  EXPECT_EQ(this->rows("federation_community_blob_epoch"), 0);
  EXPECT_EQ(this->blobs().blob_head(crypto::sha256(bytes_of("zero")))->cohort_scope, "federation");
}

TYPED_TEST(FederationChunkAppend, TheStoresRefusalsComeBackUnchangedAndStoreNothing) {
  append_federation_chunk(this->blobs(), "pub", 0, inline_body("zero"), 0);
  append_federation_chunk(this->blobs(), "pub", 1, inline_body("one"), 0);
  const std::vector<std::int64_t> before = this->written();
  federation::ChunkManifest manifest;
  manifest.v = 1;
  const struct {
    std::uint64_t seq;
    BlobBody body;
    std::string refusal;
  } cases[] = {
      {1, inline_body("one again"), "invalid argument: stream pub seq 1 already exists"},
      {2, federation::blob_body::External{"s3://bucket/k", 9, std::nullopt},
       "invalid argument: put_blob_chunk: External chunk body not supported in this cut"},
      {2, federation::blob_body::ChunkDag{manifest},
       "invalid argument: put_blob_chunk: chunk body is itself a ChunkDag"},
      {1ull << 63, inline_body("wide"), "invalid argument: put_blob_chunk: seq exceeds i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    EXPECT_EQ(this->refusal(c.seq, c.body).rfind(c.refusal, 0), 0u) << this->refusal(c.seq, c.body);
    EXPECT_EQ(this->written(), before);
  }
  EXPECT_FALSE(this->blobs().blob_head(crypto::sha256(bytes_of("one again"))));
}

}  // namespace
}  // namespace fenra::store::test
