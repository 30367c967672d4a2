// put_blob_chunks on a real store: a plaintext chunk DAG lands whole (every chunk and its
// canonical manifest) or not at all, whether it is refused by the manifest checks or fails on a
// row in the middle of its transaction.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "fenra/base/encoding.hpp"

namespace fenra::store::sqlite {
namespace {

using blob_test::bytes_of;
using blob_test::refusal_of;
using blob_test::sha_of;

// Drives put_blob_chunks along three paths: a successful store and a repeat of it, refusals by its
// checks, and a trigger that fails one insert inside the transaction. The helpers build manifest
// and bodies from the same chunk list, so a test starts from a matching pair and then spoils one
// part of it. The paths end by counting rows in federation_blobs: four after success, three chunks
// plus the manifest, and none after a refusal or failure. The cap is kept small so that a chunk of
// 1025 bytes already exceeds it.
constexpr std::uint64_t kCap = 1024;

SqliteBlobStorage::Options capped() {
  SqliteBlobStorage::Options options;
  options.inline_cap = kCap;
  return options;
}

// Entries keep the order of the chunk list, and the total is summed from the same sizes, so
// digests, sizes and total agree. For chunks_ the total is 5 + 9 + 5 = 19.
federation::ChunkManifest manifest_of(const std::vector<federation::BlobBytes>& chunks) {
  federation::ChunkManifest manifest;
  for (const federation::BlobBytes& chunk : chunks) {
    manifest.chunks.push_back(federation::ManifestChunk{sha_of(chunk), static_cast<std::uint32_t>(chunk.size()),
                                            std::nullopt, std::nullopt});
    manifest.total_size += chunk.size();
  }
  return manifest;
}

// Bodies line up with manifest entries by index, so both helpers must be given the same list in
// the same order.
std::vector<federation::BlobBody> inline_bodies(const std::vector<federation::BlobBytes>& chunks) {
  std::vector<federation::BlobBody> bodies;
  for (const federation::BlobBytes& chunk : chunks) bodies.emplace_back(federation::blob_body::Inline{chunk});
  return bodies;
}

class SqliteChunkAppendTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, and the absolute row counts below rely on
  // starting from an empty table.
  SqliteChunkAppendTest() : store_(std::nullopt, capped()) {}
  SqliteBlobStorage& blobs() { return store_.storage(); }
  std::int64_t blob_rows() { return store_.count("SELECT COUNT(*) FROM federation_blobs"); }

  blob_test::Store store_;
  // The sizes are 5, 9 and 5 bytes. The middle chunk has to stay the only one of 9 bytes, because
  // the SQL in these tests picks it out by size_bytes = 9.
  const std::vector<federation::BlobBytes> chunks_ = {bytes_of("alpha"), bytes_of("beta-beta"),
                                          bytes_of("gamma")};
};

TEST_F(SqliteChunkAppendTest, DagIsStoredAsChunksAndCanonicalManifest) {
  blobs().put_blob_chunks(manifest_of(chunks_), inline_bodies(chunks_));

  // The manifest row: sorted keys, hex digests, "v" last; addressed by the SHA-256 of that text.
  std::string canonical = "{\"chunks\":[";
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (i) canonical += ",";
    canonical += "{\"sha\":\"" + base::hex_encode(sha_of(chunks_[i])) +
                 "\",\"size\":" + std::to_string(chunks_[i].size()) + "}";
  }
  // The total is written as a literal here, so a change to chunks_ must change this 19 and the one
  // in the head expectation too.
  canonical += "],\"total_size\":19,\"v\":1}";
  const federation::BlobHash root = sha_of(bytes_of(canonical));
  // The head of a DAG reports the 19 bytes of content its chunks add up to, not the length of the
  // manifest text that it is addressed by.
  EXPECT_EQ(blobs().blob_head(root),
            (federation::BlobHead{"chunk_dag", federation::CryptoTier::Plaintext, "federation", 19}));
  const auto body = blobs().get_blob(root);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::get<federation::blob_body::ChunkDag>(*body).manifest, manifest_of(chunks_));
  for (const federation::BlobBytes& chunk : chunks_) {
    EXPECT_EQ(blobs().blob_head(sha_of(chunk)),
              (federation::BlobHead{"inline", federation::CryptoTier::Plaintext, "federation", chunk.size()}));
    EXPECT_EQ(blobs().blob_provenance(sha_of(chunk))->author_key_id, std::nullopt);
  }
  EXPECT_EQ(blob_rows(), 4);

  // Again, with one chunk row lost meanwhile: the manifest row is kept, the chunk comes back.
  store_.exec("DELETE FROM federation_blobs WHERE storage_kind = 'inline' AND size_bytes = 9");
  // The delete left three of the four rows, since its storage_kind filter spares the manifest. The
  // repeat has to accept the rows that already exist and insert the missing one, which brings the
  // count back to 4.
  blobs().put_blob_chunks(manifest_of(chunks_), inline_bodies(chunks_));
  EXPECT_EQ(blob_rows(), 4);
}

TEST_F(SqliteChunkAppendTest, ManifestRefusalsWriteNothing) {
  const federation::ChunkManifest manifest = manifest_of(chunks_);
  federation::ChunkManifest wrong_total = manifest;
  // One less than the real sum of 19, while the entries and bodies still match each other, so the
  // total is the sole mismatch.
  wrong_total.total_size = 18;

  // A truncated chunk: its bytes no longer hash to the manifest entry.
  std::vector<federation::BlobBody> truncated = inline_bodies(chunks_);
  federation::BlobBytes cut = chunks_[1];
  cut.pop_back();
  truncated[1] = federation::blob_body::Inline{cut};

  // A chunk over the inline cap, announced by a manifest that matches it.
  std::vector<federation::BlobBytes> with_large = chunks_;
  // 1024 + 1 bytes is the smallest size over the cap. Its manifest is built from this same list,
  // so count, total and hashes agree and the size alone causes the refusal.
  with_large[2] = federation::BlobBytes(kCap + 1, 'z');

  std::vector<federation::BlobBody> nested = inline_bodies(chunks_);
  // The list still holds three bodies, so the count check passes and the kind of the first body
  // decides.
  nested[0] = federation::blob_body::ChunkDag{manifest};
  std::vector<federation::BlobBody> huge_external = inline_bodies(chunks_);
  // 2^63 is one more than 9223372036854775807, the largest signed 64-bit value, so this size has
  // no representation as an i64.
  huge_external[0] = federation::blob_body::External{"s3://b/k", std::uint64_t{1} << 63, {}};

  struct Case {
    std::string name;
    federation::ChunkManifest manifest;
    std::vector<federation::BlobBody> bodies;
    federation::BlobError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"count", manifest, inline_bodies({chunks_[0], chunks_[1]}), federation::BlobError::Kind::InvalidArgument,
       "invalid argument: put_blob_chunks: 2 chunk bodies supplied but manifest names 3 chunks"},
      {"total", wrong_total, inline_bodies(chunks_), federation::BlobError::Kind::InvalidArgument,
       "invalid argument: chunk_dag manifest total_size 18 != sum of chunk sizes 19"},
      {"truncated", manifest, truncated, federation::BlobError::Kind::HashMismatch,
       "blob hash mismatch: expected sha256=" + base::hex_encode(sha_of(chunks_[1])) +
           ", computed=" + base::hex_encode(sha_of(cut))},
      {"over cap", manifest_of(with_large), inline_bodies(with_large),
       federation::BlobError::Kind::InlineSizeExceeded,
       "inline blob size 1025 exceeds deployment cap 1024 bytes; use BlobBody::External for "
       "larger payloads"},
      {"nested", manifest, nested, federation::BlobError::Kind::InvalidArgument,
       "invalid argument: put_blob_chunks: chunk[0] is itself a ChunkDag \u2014 one-level DAG "
       "only (no nesting)"},
      {"external size", manifest, huge_external, federation::BlobError::Kind::InvalidArgument,
       "invalid argument: put_blob_chunks: chunk size_bytes exceeds i64"},
  };
  for (const Case& c : cases) {
    const federation::BlobError error = refusal_of([&] { blobs().put_blob_chunks(c.manifest, c.bodies); });
    EXPECT_EQ(error.kind(), c.kind) << c.name;
    EXPECT_EQ(std::string(error.what()), c.text) << c.name;
  }
  // One count after the loop covers all cases, because they share a store and a row left by any of
  // them would still be there.
  EXPECT_EQ(blob_rows(), 0);
}

TEST_F(SqliteChunkAppendTest, RowFailingMidTransactionLeavesNoChunkBehind) {
  // The second chunk's insert fails inside the transaction, after the first one succeeded.
  store_.exec(
      "CREATE TRIGGER refuse_beta BEFORE INSERT ON federation_blobs WHEN NEW.size_bytes = "
      "9 BEGIN SELECT RAISE(ABORT, 'disk said no'); END");
  const federation::BlobError error =
      refusal_of([&] { blobs().put_blob_chunks(manifest_of(chunks_), inline_bodies(chunks_)); });
  // A failing row is reported as Backend with the database's own message, unlike the refusals
  // above, which have kinds of their own.
  EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
  EXPECT_EQ(std::string(error.what()), "backend: put_blob_chunks tx: disk said no");
  // RAISE(ABORT) undoes just the statement that fired the trigger. The row of the first chunk
  // therefore disappears only if the whole transaction is rolled back.
  EXPECT_EQ(blob_rows(), 0);
  EXPECT_FALSE(blobs().has_blob(sha_of(chunks_[0])));
}

}  // namespace
}  // namespace fenra::store::sqlite
