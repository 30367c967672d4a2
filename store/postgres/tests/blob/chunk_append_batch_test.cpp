// The plain append run on PostgreSQL decides every chunk's verdict before it writes and writes
// the stored chunks together: refusals in the middle of a run (a position held before the run,
// a position an earlier chunk of the run took, the epoch's cap) answer those chunks alone, and a
// writer that gets in between the decision and the writes makes the run start over one chunk at
// a time with the same answers it would have had after that writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::postgres {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using ::testing::HasSubstr;

BlobBytes bytes_of(std::string_view text) { return BlobBytes(text.begin(), text.end()); }

federation::StreamAppend run_of(const std::vector<std::pair<std::uint64_t, std::string>>& chunks) {
  federation::StreamAppend run;
  run.stream_id = "batched";
  run.cohort_scope = "federation";
  run.tier = federation::CryptoTier::Plaintext;
  run.writer_key_id = "writer-a";
  for (const auto& [seq, text] : chunks) {
    const BlobBytes bytes = bytes_of(text);
    run.chunks.push_back({seq, federation::blob_body::Inline{bytes}, bytes.size()});
  }
  return run;
}

// An at-rest envelope of `plaintext` under a fixed test key.
BlobBytes sealed(std::string_view plaintext) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(static_cast<std::uint8_t>(plaintext.size()));
  BlobBytes out = {'F', 'N', 'B', 'L', 'O', 'B', 0x01, 0x00};
  out.insert(out.end(), nonce.begin(), nonce.end());
  const BlobBytes body = crypto::aes256_gcm_seal(key, nonce, bytes_of(plaintext));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A community run of stream "bound", each chunk sealed and bound to c1's epoch 0 of minter m1.
federation::StreamAppend bound_run_of(
    const std::vector<std::pair<std::uint64_t, std::string>>& chunks) {
  federation::StreamAppend run;
  run.stream_id = "bound";
  run.cohort_scope = "community";
  run.community_key_id = "c1";
  run.tier = federation::CryptoTier::CommunityDek;
  run.writer_key_id = "writer-a";
  run.binding = federation::BlobEpochBinding{"c1", "m1", 0};
  for (const auto& [seq, text] : chunks)
    run.chunks.push_back({seq, federation::blob_body::Inline{sealed(text)}, text.size()});
  return run;
}

class ChunkAppendBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    scratch_.emplace("fenra_cab");
    backend_ = PostgresBackend::open(scratch_->url(), 2);
    base::log::Capture quiet;
    run_migrations(*backend_);
    blobs_.emplace(backend_);
    sql_.emplace(scratch_->connect());
  }
  void TearDown() override {
    blobs_.reset();
    backend_.reset();
  }

  std::int64_t count(const std::string& sql) { return sql_->exec(sql).int64(0, "n"); }
  std::int64_t epoch_count() {
    return count(
        "SELECT chunk_count AS n FROM fenralens.federation_stream_epoch_counts WHERE stream_id = "
        "'batched' AND epoch = 0");
  }
  bool blob_stored(std::string_view text) {
    return sql_->exec("SELECT COUNT(*) AS n FROM fenralens.federation_blobs WHERE sha256 = $1",
                      {PgParam::bytes(crypto::sha256(bytes_of(text)))})
               .int64(0, "n") == 1;
  }
  // The stream's index as seq -> the text whose digest it names.
  std::vector<std::pair<std::uint64_t, BlobHash>> index() {
    std::vector<std::pair<std::uint64_t, BlobHash>> out;
    for (const federation::StreamChunk& chunk : blobs_->stream_chunks("batched").chunks)
      out.emplace_back(chunk.seq, chunk.chunk_sha);
    return out;
  }
  static BlobHash sha(std::string_view text) { return crypto::sha256(bytes_of(text)); }
  static std::string refusal(const federation::ChunkSlotAnswer& answer) {
    const auto* error = std::get_if<BlobError>(&answer);
    return error ? error->what() : "stored";
  }

  std::optional<test::ScratchDatabase> scratch_;
  std::shared_ptr<PostgresBackend> backend_;
  std::optional<PostgresBlobStorage> blobs_;
  std::optional<PgConnection> sql_;
};

TEST_F(ChunkAppendBatch, RefusalsInTheMiddleOfARunAnswerThoseChunksAlone) {
  ASSERT_TRUE(
      std::holds_alternative<BlobHash>(blobs_->put_blob_chunk(run_of({{1, "held"}})).at(0)));
  // A run whose every chunk is refused stores nothing and leaves the counter alone.
  EXPECT_THAT(refusal(blobs_->put_blob_chunk(run_of({{1, "again"}})).at(0)),
              HasSubstr("seq 1 already exists"));
  EXPECT_FALSE(blob_stored("again"));
  EXPECT_EQ(epoch_count(), 1);
  // Three places left under the epoch's cap.
  sql_->exec("UPDATE fenralens.federation_stream_epoch_counts SET chunk_count = $1",
             {static_cast<std::int64_t>(federation::kMaxChunksPerEpoch - 3)});

  const auto answers =
      blobs_->put_blob_chunk(run_of({{0, "a"}, {1, "b"}, {2, "c"}, {2, "d"}, {3, "e"}, {4, "f"}}));
  ASSERT_EQ(answers.size(), 6u);
  struct Expected {
    const char* text;
    const char* answer;  // "stored", or text the refusal holds
  };
  const Expected expected[] = {
      {"a", "stored"},
      {"b", "stream batched seq 1 already exists"},  // held before the run
      {"c", "stored"},
      {"d", "stream batched seq 2 already exists"},  // taken by "c" in this very run
      {"e", "stored"},
      {"f", "is at MAX_CHUNKS_PER_EPOCH"},  // "a", "c" and "e" filled the epoch
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_THAT(refusal(answers[i]), HasSubstr(expected[i].answer));
    if (std::string_view(expected[i].answer) == "stored")
      EXPECT_EQ(std::get<BlobHash>(answers[i]), sha(expected[i].text));
    // A refused chunk leaves no blob row behind.
    EXPECT_EQ(blob_stored(expected[i].text), std::string_view(expected[i].answer) == "stored");
  }
  EXPECT_EQ(index(), (std::vector<std::pair<std::uint64_t, BlobHash>>{
                         {0, sha("a")}, {1, sha("held")}, {2, sha("c")}, {3, sha("e")}}));
  EXPECT_EQ(epoch_count(), static_cast<std::int64_t>(federation::kMaxChunksPerEpoch));
}

TEST_F(ChunkAppendBatch, AWriterBetweenTheDecisionAndTheWritesMakesTheRunStartOver) {
  ASSERT_TRUE(
      std::holds_alternative<BlobHash>(blobs_->put_blob_chunk(run_of({{0, "first"}})).at(0)));
  // Another writer takes seq 2 and counts it, and holds its transaction open: the run's read
  // does not see that position, and its counter increment waits for the writer's commit.
  PgConnection other = scratch_->connect();
  other.exec_script(
      "BEGIN; INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, "
      "size_bytes, cohort_scope, crypto_tier) VALUES (sha256('theirs'::bytea), 'inline', "
      "'theirs'::bytea, 6, 'federation', 'plaintext'); "
      "INSERT INTO fenralens.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, "
      "size_bytes, plaintext_size_bytes) VALUES ('batched', 2, sha256('theirs'::bytea), 0, 6, 6); "
      "UPDATE fenralens.federation_stream_epoch_counts SET chunk_count = chunk_count + 1 WHERE "
      "stream_id = 'batched' AND epoch = 0");
  std::optional<std::vector<federation::ChunkSlotAnswer>> answers;
  std::thread writer([&] {
    answers = blobs_->put_blob_chunk(run_of({{1, "one"}, {2, "two"}, {3, "three"}}));
  });
  // Until the run waits on the other writer's row lock.
  const bool waited = test_support::eventually(
      [&] {
        return count("SELECT COUNT(*) AS n FROM pg_stat_activity WHERE datname = "
                     "current_database() AND wait_event_type = 'Lock'") > 0;
      },
      std::chrono::seconds(60));
  other.exec_script("COMMIT");
  writer.join();
  EXPECT_TRUE(waited) << "the run never waited on the other writer";
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_EQ(std::get<BlobHash>(answers->at(0)), sha("one"));
  EXPECT_THAT(refusal(answers->at(1)), HasSubstr("stream batched seq 2 already exists"));
  EXPECT_EQ(std::get<BlobHash>(answers->at(2)), sha("three"));
  EXPECT_FALSE(blob_stored("two"));
  EXPECT_EQ(index(),
            (std::vector<std::pair<std::uint64_t, BlobHash>>{
                {0, sha("first")}, {1, sha("one")}, {2, sha("theirs")}, {3, sha("three")}}));
  // The first chunk, the other writer's and the run's two: counted once each.
  EXPECT_EQ(epoch_count(), 4);
}

TEST_F(ChunkAppendBatch, ABindingRunBindsEachStoredChunkOnceAndAMovedEpochRefusesThemAll) {
  sql_->exec(
      "INSERT INTO fenralens.federation_community_dek (community_key_id, minter_key_id, epoch, "
      "wrap_algorithm, wrapped_dek, key_state) VALUES ('c1', 'm1', 0, "
      "'aes256_gcm_content_master', 'wrap-0', 'enabled')");
  const federation::BlobEpochBinding binding{"c1", "m1", 0};
  const BlobHash a = crypto::sha256(sealed("aa")), b = crypto::sha256(sealed("bbb"));
  // "aa" twice at two positions: one blob row and one binding, both chunks stored; "cccc" at a
  // position "bbb" took is refused and leaves no binding.
  const auto answers =
      blobs_->put_blob_chunk(bound_run_of({{0, "aa"}, {1, "bbb"}, {1, "cccc"}, {2, "aa"}}));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(std::get<BlobHash>(answers[0]), a);
  EXPECT_EQ(std::get<BlobHash>(answers[1]), b);
  EXPECT_THAT(refusal(answers[2]), HasSubstr("stream bound seq 1 already exists"));
  EXPECT_EQ(std::get<BlobHash>(answers[3]), a);
  EXPECT_EQ(blobs_->community_dek_blob_epoch(a), binding);
  EXPECT_EQ(blobs_->community_dek_blob_epoch(b), binding);
  EXPECT_EQ(blobs_->community_dek_blob_epoch(crypto::sha256(sealed("cccc"))), std::nullopt);

  // A digest bound already (by the run above) is stored again at a new position.
  EXPECT_EQ(std::get<BlobHash>(blobs_->put_blob_chunk(bound_run_of({{3, "bbb"}})).at(0)), b);

  // Once the epoch has moved, every chunk of a run is refused and nothing of it stays.
  sql_->exec(
      "INSERT INTO fenralens.federation_community_dek_epoch (community_key_id, minter_key_id, "
      "epoch) VALUES ('c1', 'm1', 1)");
  const auto moved = blobs_->put_blob_chunk(bound_run_of({{4, "ddddd"}, {5, "eeeeee"}}));
  for (const federation::ChunkSlotAnswer& answer : moved) {
    ASSERT_TRUE(std::holds_alternative<BlobError>(answer));
    EXPECT_EQ(std::get<BlobError>(answer).kind(), BlobError::Kind::EpochNotCurrent);
  }
  EXPECT_EQ(blobs_->stream_chunks("bound").chunks.size(), 4u);
  EXPECT_EQ(count("SELECT chunk_count AS n FROM fenralens.federation_stream_epoch_counts WHERE "
                  "stream_id = 'bound'"),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM fenralens.federation_community_blob_epoch"), 2);
}

}  // namespace
}  // namespace fenra::store::postgres
