// Stream chunk appends and reads on SqliteBlobStorage: the run's whole-call refusals (nothing
// written), per-chunk refusals inside one run (the others stored, the refused one leaving no
// trace), the stream's claim by its first append, the per-epoch counter, STREAM-nonce slots,
// community-DEK bindings, adopt re-delivery, and the reads of the index in seq order.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::store::sqlite {
namespace {

using blob_test::bytes_of;
using blob_test::refusal_of;
using blob_test::seal;
using blob_test::sha_of;

federation::ChunkAppend plain(std::uint64_t seq, std::string_view text) {
  return federation::ChunkAppend{seq, federation::blob_body::Inline{bytes_of(text)}, text.size()};
}
federation::ChunkAppend sealed(std::uint64_t seq, std::string_view text) {
  return federation::ChunkAppend{seq, federation::blob_body::Inline{seal(text, static_cast<std::uint8_t>(seq))},
                     text.size()};
}

federation::StreamAppend commons(std::string stream_id, std::vector<federation::ChunkAppend> chunks) {
  federation::StreamAppend run;
  run.stream_id = std::move(stream_id);
  run.cohort_scope = "federation";
  run.tier = federation::CryptoTier::Plaintext;
  run.chunks = std::move(chunks);
  return run;
}

federation::StreamAppend self_keyed(std::string stream_id, federation::ChunkAppend chunk, federation::StreamNonceSlot slot) {
  federation::StreamAppend run;
  run.stream_id = std::move(stream_id);
  run.cohort_scope = "self";
  run.community_key_id = "owner-1";
  run.tier = federation::CryptoTier::InvisibleEncrypted;
  run.epoch = 1;
  run.chunks.push_back(std::move(chunk));
  run.writer_key_id = "owner-1";
  run.slot = slot;
  return run;
}

std::string refusal_text(const federation::ChunkSlotAnswer& answer) {
  const federation::BlobError* error = std::get_if<federation::BlobError>(&answer);
  return error ? error->what() : "stored";
}

class StreamsTest : public ::testing::Test {
 protected:
  blob_test::Store store_;
  SqliteBlobStorage& blobs() { return store_.storage(); }
  std::int64_t rows(const std::string& table) {
    return store_.count("SELECT COUNT(*) FROM " + table);
  }
  void expect_nothing_written() {
    EXPECT_EQ(rows("federation_streams"), 0);
    EXPECT_EQ(rows("federation_stream_chunks"), 0);
    EXPECT_EQ(rows("federation_blobs"), 0);
    EXPECT_EQ(rows("federation_stream_epoch_counts"), 0);
  }
};

TEST_F(StreamsTest, ChunksAreStoredAndReadBackInSeqOrder) {
  const auto answers =
      blobs().put_blob_chunk(commons("s1", {plain(2, "two"), plain(0, "zero"), plain(1, "one")}));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(std::get<federation::BlobHash>(answers[0]), sha_of(bytes_of("two")));

  const federation::StreamChunks read = blobs().stream_chunks("s1");
  ASSERT_EQ(read.chunks.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(read.chunks[i].seq, i);
  EXPECT_EQ(read.chunks[0].chunk_sha, sha_of(bytes_of("zero")));
  EXPECT_EQ(read.chunks[1].plaintext_size, 3u);
  EXPECT_EQ(read.chunks[2].crypto_tier, federation::CryptoTier::Plaintext);
  EXPECT_EQ(read.chunks[2].cohort_scope, "federation");
  EXPECT_EQ(read.stream, (federation::StreamRow{"federation", std::nullopt, std::nullopt}));
  EXPECT_EQ(read.sth_tree_size, std::nullopt);
  EXPECT_EQ(store_.count("SELECT chunk_count FROM federation_stream_epoch_counts"), 3);

  EXPECT_EQ(blobs().stream_chunk_at("s1", 1)->chunk_sha, sha_of(bytes_of("one")));
  EXPECT_EQ(blobs().stream_chunk_at("s1", 7), std::nullopt);
  EXPECT_EQ(blobs().stream_chunks("never"), federation::StreamChunks{});
}

TEST_F(StreamsTest, WholeRunRefusalsWriteNothing) {
  federation::StreamAppend floor = commons("s", {plain(0, "a")});
  floor.tier = federation::CryptoTier::CommunityDek;
  federation::StreamAppend reserved = commons(std::string(64, 'A'), {plain(0, "a")});
  federation::StreamAppend empty = commons("s", {});
  std::vector<federation::ChunkAppend> many;
  for (std::uint64_t i = 0; i < 65; ++i) many.push_back(plain(i, "x"));
  federation::StreamAppend too_many = commons("s", many);
  federation::StreamAppend too_big =
      commons("s", {federation::ChunkAppend{0, federation::blob_body::Inline{federation::BlobBytes(33554433, 'x')}, 33554433}});
  federation::StreamAppend keyed_pair = self_keyed("s", sealed(0, "a"), {0, false});
  keyed_pair.chunks.push_back(sealed(1, "b"));
  federation::StreamAppend wide_epoch = commons("s", {plain(0, "a")});
  wide_epoch.epoch = std::uint64_t{1} << 63;

  struct Case {
    const char* name;
    federation::StreamAppend run;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"floor", floor,
       "storage floor: a \"federation\" row cannot be recorded at tier CommunityDek "
       "(BLOB_ENCRYPTION_AT_REST.md \u00a711.1)"},
      {"reserved", reserved,
       "stream_id " + std::string(64, 'A') +
           " is shaped like a SHA-256; that name is reserved for the one-leaf log of the inline "
           "blob it names (FenraPersist#953) \u2014 name the stream anything else"},
      {"empty", empty, "adopt_sealed_chunks: an empty batch"},
      {"too many", too_many,
       "adopt_sealed_chunks: 65 chunks in one batch; at most 64 \u2014 split the run"},
      {"too big", too_big,
       "adopt_sealed_chunks: 33554433 bytes in one batch; at most 33554432 \u2014 split the run"},
      {"keyed pair", keyed_pair,
       "put_blob_chunk: a stream-keyed append names one STREAM-nonce slot and carries one "
       "chunk, not 2"},
      {"epoch", wide_epoch,
       "put_blob_chunk: epoch exceeds i64 \u2014 federation_stream_chunks.epoch is INTEGER"},
  };
  for (const Case& c : cases) {
    const federation::BlobError error = refusal_of([&] { blobs().put_blob_chunk(c.run); });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument) << c.name;
    EXPECT_EQ(error.detail(), c.text) << c.name;
  }
  expect_nothing_written();
  // 63 and 65 hexadecimal characters are ordinary names.
  EXPECT_NO_THROW(blobs().put_blob_chunk(commons(std::string(63, 'a'), {plain(0, "a")})));
  EXPECT_NO_THROW(blobs().put_blob_chunk(commons(std::string(65, 'a'), {plain(0, "a")})));
}

TEST_F(StreamsTest, RefusedChunksLeaveNoTraceWhileTheOthersAreStored) {
  federation::StreamAppend run;
  run.stream_id = "sealed";
  run.cohort_scope = "self";
  run.community_key_id = "owner-1";
  run.tier = federation::CryptoTier::InvisibleEncrypted;
  federation::BlobBytes truncated = seal("truncated chunk");
  truncated.resize(truncated.size() - 5);  // the tag cut short: the envelope carries less
  run.chunks = {sealed(0, "first"),
                federation::ChunkAppend{1, federation::blob_body::Inline{truncated}, 15},
                federation::ChunkAppend{2, federation::blob_body::Inline{bytes_of("this body is plainly not sealed")}, 31},
                federation::ChunkAppend{3, federation::blob_body::Inline{bytes_of("short")}, 5},
                sealed(0, "same seq again"),
                federation::ChunkAppend{4, federation::blob_body::External{"s3://b/k", 3, {}}, 3},
                sealed(5, "last")};
  const auto answers = blobs().put_blob_chunk(run);
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<federation::BlobHash>(answers[0]));
  EXPECT_EQ(refusal_text(answers[1]),
            "invalid argument: chunk floor: a sealed chunk of " + std::to_string(truncated.size()) +
                " stored bytes declared plaintext_size 15; " +
                "the envelope carries Some(10) (BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
  EXPECT_EQ(refusal_text(answers[2]),
            "invalid argument: chunk floor: a invisible_encrypted-tier chunk body is not an "
            "at-rest envelope (body does not carry the at-rest envelope magic prefix) \u2014 the "
            "floor refuses to record a sealed tier over bytes that are not sealed "
            "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
  EXPECT_NE(refusal_text(answers[3]).find("body is 5 bytes, shorter than the 20-byte envelope"),
            std::string::npos);
  EXPECT_EQ(refusal_text(answers[4]), "invalid argument: stream sealed seq 0 already exists");
  EXPECT_NE(refusal_text(answers[5]).find("External chunk body not supported"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<federation::BlobHash>(answers[6]));

  // Two stored chunks; the seq-0 duplicate's blob row and counter increment were rolled back.
  EXPECT_EQ(rows("federation_stream_chunks"), 2);
  EXPECT_EQ(rows("federation_blobs"), 2);
  EXPECT_EQ(store_.count("SELECT chunk_count FROM federation_stream_epoch_counts"), 2);

  // A run in which every chunk is refused writes nothing, not even the stream row.
  blob_test::Store fresh;
  run.chunks = {federation::ChunkAppend{0, federation::blob_body::Inline{truncated}, 15}};
  const auto refused = fresh.storage().put_blob_chunk(run);
  EXPECT_TRUE(std::holds_alternative<federation::BlobError>(refused[0]));
  EXPECT_EQ(fresh.count("SELECT COUNT(*) FROM federation_streams"), 0);
  // The single form throws that chunk's refusal.
  EXPECT_EQ(refusal_of([&] {
              fresh.storage().put_blob_chunk("s", 0, federation::blob_body::Inline{bytes_of("ab")}, 3, 0,
                                             "federation", federation::CryptoTier::Plaintext, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt);
            }).detail(),
            "chunk floor: a plaintext chunk of 2 bytes declared plaintext_size 3 "
            "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
}

TEST_F(StreamsTest, AStreamBelongsToItsFirstAppendAndItsFirstWriter) {
  federation::StreamAppend first = commons("owned", {plain(0, "a")});
  first.writer_key_id = "writer-1";
  blobs().put_blob_chunk(first);
  EXPECT_EQ(blobs().stream_chunks("owned").stream->owner_key_id, "writer-1");

  federation::StreamAppend other_cohort = commons("owned", {plain(1, "b")});
  other_cohort.cohort_scope = "species";
  other_cohort.writer_key_id = "writer-1";
  federation::StreamAppend unattributed = commons("owned", {plain(1, "b")});
  federation::StreamAppend other_writer = commons("owned", {plain(1, "b")});
  other_writer.writer_key_id = "writer-2";
  const std::string another =
      "put_blob_chunk: stream owned belongs to another writer (cohort federation, community "
      "None); an append by a different key is refused at its first chunk "
      "(BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)";
  for (const auto& [run, text] : std::vector<std::pair<federation::StreamAppend, std::string>>{
           {other_cohort,
            "put_blob_chunk: stream owned belongs to cohort federation, community None; this "
            "append names cohort species, community None \u2014 a stream belongs to its first "
            "append (BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)"},
           {unattributed, another},
           {other_writer, another}}) {
    EXPECT_EQ(refusal_of([&] { blobs().put_blob_chunk(run); }).detail(), text);
  }
  EXPECT_EQ(rows("federation_stream_chunks"), 1);

  // An unclaimed stream is claimed by the first append that names a writer.
  blobs().put_blob_chunk(commons("open", {plain(0, "a")}));
  federation::StreamAppend claim = commons("open", {plain(1, "b")});
  claim.writer_key_id = "writer-9";
  blobs().put_blob_chunk(claim);
  EXPECT_EQ(blobs().stream_chunks("open").stream->owner_key_id, "writer-9");

  store_.exec(
      "UPDATE federation_streams SET abandoned_at = '2026-01-01T00:00:00+00:00' WHERE "
      "stream_id = 'open'");
  claim.chunks = {plain(2, "c")};
  EXPECT_EQ(refusal_of([&] { blobs().put_blob_chunk(claim); }).detail(),
            "stream_abandoned: stream open was abandoned by its owner; its id is tombstoned and "
            "never reused (FenraPersist#954) \u2014 start a new stream");
}

TEST_F(StreamsTest, AnEpochHoldsAtMostMaxChunksPerEpoch) {
  blobs().put_blob_chunk(commons("full", {plain(0, "a")}));
  store_.exec("UPDATE federation_stream_epoch_counts SET chunk_count = 16777216");
  const auto answers = blobs().put_blob_chunk(commons("full", {plain(1, "b")}));
  EXPECT_EQ(refusal_text(answers[0]),
            "invalid argument: put_blob_chunk: (stream_id=full, epoch=0) is at "
            "MAX_CHUNKS_PER_EPOCH (16777216) \u2014 roll the epoch (STREAM-nonce counter "
            "exhaustion, MRG \u00a710.5.3)");
  EXPECT_EQ(store_.count("SELECT chunk_count FROM federation_stream_epoch_counts"), 16777216);
  EXPECT_EQ(rows("federation_blobs"), 1);
}

TEST_F(StreamsTest, StreamKeyedSlotsFollowTheCounterAndTheEpochsLife) {
  store_.exec(
      "INSERT INTO federation_stream_deks (stream_id, epoch, owner_key_id, cohort_scope, "
      "group_key_id, self_retention_wrap) VALUES ('keyed', 1, 'owner-1', 'self', 'owner-1', "
      "'wrap')");
  auto one = [&](std::uint64_t seq, federation::StreamNonceSlot slot) {
    return blobs().put_blob_chunk(self_keyed("keyed", sealed(seq, "chunk"), slot))[0];
  };
  EXPECT_TRUE(std::holds_alternative<federation::BlobHash>(one(0, {0, false})));
  EXPECT_EQ(refusal_text(one(1, {5, false})),
            "invalid argument: stream_counter_moved: (stream_id=keyed, epoch=1) is no longer at "
            "counter 5; nothing was stored \u2014 re-seal at the current counter (VR 5.3.3.1)");
  store_.exec("UPDATE federation_stream_deks SET closed_at = '2026-01-01 00:00:00.000'");
  const std::string closed =
      "invalid argument: stream_epoch_closed: (stream_id=keyed, epoch=1) is closed or "
      "terminated, or holds no stream DEK; a chunk after an epoch's last is refused (VR 5.3.3.1 "
      "append resistance)";
  EXPECT_EQ(refusal_text(one(1, {1, false})), closed);
  // A closed epoch still takes its terminator; a terminated one takes nothing.
  EXPECT_TRUE(std::holds_alternative<federation::BlobHash>(one(1, {1, true})));
  EXPECT_EQ(store_.count("SELECT terminated_at IS NOT NULL FROM federation_stream_deks"), 1);
  EXPECT_EQ(refusal_text(one(2, {2, true})), closed);
  EXPECT_EQ(rows("federation_stream_chunks"), 2);
}

TEST_F(StreamsTest, BindingsMustNameTheCurrentEnabledEpochExceptOnAdopt) {
  store_.exec(
      "INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
      "wrap_algorithm, wrapped_dek, key_state) VALUES ('c-1', 'm-1', 1, "
      "'aes256_gcm_content_master', 'w1', 'disabled'), ('c-1', 'm-1', 2, "
      "'aes256_gcm_content_master', 'w2', 'enabled'); INSERT INTO federation_community_dek_epoch "
      "(community_key_id, minter_key_id, epoch) VALUES ('c-1', 'm-1', 2)");
  federation::StreamAppend run;
  run.stream_id = "community-stream";
  run.cohort_scope = "community";
  run.community_key_id = "c-1";
  run.tier = federation::CryptoTier::CommunityDek;
  run.chunks = {sealed(0, "old epoch")};
  run.binding = federation::BlobEpochBinding{"c-1", "m-1", 1};
  const auto moved = blobs().put_blob_chunk(run);
  EXPECT_EQ(refusal_text(moved[0]),
            "community \"c-1\" epoch 1 is not the current enabled epoch \u2014 a rotated or "
            "destroyed epoch accepts no new content (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  EXPECT_EQ(std::get<federation::BlobError>(moved[0]).kind(), federation::BlobError::Kind::EpochNotCurrent);
  EXPECT_EQ(rows("federation_blobs"), 0);  // the chunk's bytes were rolled back too

  run.binding = federation::BlobEpochBinding{"c-1", "m-1", 2};
  EXPECT_TRUE(std::holds_alternative<federation::BlobHash>(blobs().put_blob_chunk(run)[0]));
  EXPECT_EQ(store_.count("SELECT epoch FROM federation_community_blob_epoch"), 2);

  // An adopt records the author's binding as given, and a re-delivery of the same chunk at the
  // same position answers stored; another address there does not.
  run.adopt = true;
  run.chunks = {sealed(1, "adopted")};
  run.binding = federation::BlobEpochBinding{"c-1", "m-1", 1};
  EXPECT_TRUE(std::holds_alternative<federation::BlobHash>(blobs().put_blob_chunk(run)[0]));
  EXPECT_TRUE(std::holds_alternative<federation::BlobHash>(blobs().put_blob_chunk(run)[0]));
  run.chunks = {sealed(1, "other bytes")};
  EXPECT_EQ(refusal_text(blobs().put_blob_chunk(run)[0]),
            "invalid argument: stream community-stream seq 1 already exists");
  EXPECT_EQ(rows("federation_stream_chunks"), 2);
}

TEST_F(StreamsTest, IndexReadsJoinBlobRowsAndOrderPositions) {
  blobs().put_blob_chunk(commons("b-stream", {plain(0, "shared"), plain(1, "own")}));
  blobs().put_blob_chunk(commons("a-stream", {plain(4, "shared"), plain(2, "shared")}));
  store_.exec(
      "INSERT INTO federation_stream_sth (stream_id, tree_size, root_hash, signed_at, "
      "producer_key_id, signature_blob) VALUES ('b-stream', 4, zeroblob(32), 't', 'p', "
      "x'00'), ('b-stream', 9, zeroblob(32), 't', 'p', x'00')");
  EXPECT_EQ(blobs().stream_chunks("b-stream").sth_tree_size, 9u);

  const auto positions = blobs().stream_positions_of_chunk(sha_of(bytes_of("shared")));
  ASSERT_EQ(positions.size(), 3u);
  EXPECT_EQ(positions[0].stream_id, "a-stream");
  EXPECT_EQ(positions[0].chunk.seq, 2u);
  EXPECT_EQ(positions[1].chunk.seq, 4u);
  EXPECT_EQ(positions[2].stream_id, "b-stream");

  // An index row whose blob row is gone is left out; a negative stored seq reads as 0.
  store_.exec("DELETE FROM federation_blobs WHERE bytes_inline = CAST('own' AS BLOB)");
  EXPECT_EQ(blobs().stream_chunks("b-stream").chunks.size(), 1u);
  store_.exec(
      "UPDATE federation_stream_chunks SET seq = -5, epoch = -1 WHERE stream_id = "
      "'a-stream' AND seq = 4");
  const auto negative = blobs().stream_chunk_at("a-stream", 0);
  EXPECT_EQ(negative, std::nullopt);
  EXPECT_EQ(blobs().stream_chunks("a-stream").chunks[0].seq, 0u);
  EXPECT_EQ(blobs().stream_chunks("a-stream").chunks[0].epoch, 0u);

  const federation::BlobError wide = refusal_of([&] { blobs().stream_chunk_at("a-stream", 1ull << 63); });
  EXPECT_EQ(wide.detail(),
            "stream_chunk_at: seq exceeds i64 \u2014 federation_stream_chunks.seq is INTEGER");
  EXPECT_EQ(blobs().stream_chunk_at("a-stream", std::numeric_limits<std::int64_t>::max()),
            std::nullopt);
}

}  // namespace
}  // namespace fenra::store::sqlite
