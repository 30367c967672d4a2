// The adopt run over sealed stream chunks on SQLite: one pass answering every chunk in order,
// the whole-call refusals (a misshapen chunk, batch limits, provenance, hold decision, the
// stream's own) that write nothing, re-delivery, and the key grants that arrived before the
// bytes.

#include "fenra/federation/blob/adopt_chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "store/sqlite/tests/blob/adopt_test_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/federation/blob/adopted_binding.hpp"

namespace fenra::store::sqlite {

using federation::blob::AdoptContext;
using federation::blob::AdoptProvenance;
namespace {

using blob_test::bytes_of;
using blob_test::seal;
using blob_test::sha_of;
using Chunk = SqliteBlobStorage::SealedChunk;

Chunk sealed(std::uint64_t seq, std::string_view text) {
  return Chunk{seq, seal(text, static_cast<std::uint8_t>(seq)), text.size()};
}

AdoptProvenance community_provenance() {
  return AdoptProvenance{
      "author", "community", std::string("c-1"), 5, federation::CryptoTier::CommunityDek, std::string("m-1")};
}

std::string text_of(const federation::ChunkSlotAnswer& answer) {
  const federation::BlobError* error = std::get_if<federation::BlobError>(&answer);
  return error ? error->what() : "stored " + base::hex_encode(std::get<federation::BlobHash>(answer));
}

class AdoptChunksTest : public ::testing::Test {
 public:
  blob_test::Store store_;
  adopt_test::AttestationDirectory directory_;
  adopt_test::ScriptedAudience audience_;

  AdoptContext context() {
    federation::audience::HoldContext hold;
    hold.self_key_id = "node";
    hold.node_key_id = "node";
    return AdoptContext{directory_, audience_, hold};
  }
  std::vector<federation::ChunkSlotAnswer> adopt(std::vector<Chunk> chunks,
                                     const AdoptProvenance& provenance = community_provenance(),
                                     std::string stream = "s1") {
    return store_.storage().adopt_sealed_chunks(stream, 2, std::move(chunks), provenance,
                                                context());
  }
  std::int64_t rows(const std::string& table) {
    return store_.count("SELECT COUNT(*) FROM " + table);
  }
  void expect_nothing_written() {
    for (const char* table : {"federation_streams", "federation_stream_chunks", "federation_blobs",
                              "federation_community_blob_epoch"}) {
      EXPECT_EQ(rows(table), 0) << table;
    }
  }
};

TEST_F(AdoptChunksTest, OnePassAnswersEveryChunkInInputOrder) {
  const Chunk a = sealed(0, "first");
  const Chunk c = sealed(2, "third");
  Chunk lying = sealed(3, "fourth");
  lying.plaintext_size = 1;  // the envelope carries 6 plaintext bytes
  const auto answers = adopt({a, c, lying});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(text_of(answers[0]), "stored " + base::hex_encode(sha_of(a.envelope)));
  EXPECT_EQ(text_of(answers[1]), "stored " + base::hex_encode(sha_of(c.envelope)));
  EXPECT_EQ(
      text_of(answers[2]),
      "invalid argument: chunk floor: a sealed chunk of 42 stored bytes declared "
      "plaintext_size 1; the envelope carries Some(6) (BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");

  // The stream belongs to the author, at the declared tier; the binding is the author's fact,
  // recorded although this node holds no DEK of that epoch.
  const federation::StreamChunks stream = store_.storage().stream_chunks("s1");
  ASSERT_EQ(stream.chunks.size(), 2u);
  EXPECT_EQ(stream.chunks[0].crypto_tier, federation::CryptoTier::CommunityDek);
  EXPECT_EQ(stream.chunks[1].epoch, 2u);
  ASSERT_TRUE(stream.stream);
  EXPECT_EQ(stream.stream->owner_key_id, "author");
  EXPECT_EQ(stream.stream->community_key_id, "c-1");
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM federation_community_blob_epoch WHERE "
                         "community_key_id = 'c-1' AND minter_key_id = 'm-1' AND epoch = 5"),
            2);
  EXPECT_EQ(store_.text("SELECT DISTINCT author_key_id FROM federation_blobs"), "author");

  // Re-delivery of the same run answers the same addresses and stores nothing new.
  const auto again = adopt({a, c});
  EXPECT_EQ(text_of(again[0]), text_of(answers[0]));
  EXPECT_EQ(text_of(again[1]), text_of(answers[1]));
  EXPECT_EQ(rows("federation_stream_chunks"), 2);
  EXPECT_EQ(rows("federation_blobs"), 2);
}

TEST_F(AdoptChunksTest, OneMisshapenChunkRefusesTheRunBeforeFurtherChecks) {
  // An adopt stores sealed bytes only: the run is refused before the provenance (plaintext
  // here) and the hold decision are asked, and none of its chunks is stored.
  audience_.walk_answer = false;
  AdoptProvenance plaintext = community_provenance();
  plaintext.tier = federation::CryptoTier::Plaintext;
  try {
    adopt({sealed(0, "fine"), Chunk{1, bytes_of("short"), 5}}, plaintext);
    ADD_FAILURE() << "no refusal";
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument);
    EXPECT_STREQ(error.what(),
                 "invalid argument: adopt: the bytes do not have the at-rest envelope shape (body "
                 "is 5 bytes, shorter than the 20-byte envelope header); an adopt stores sealed "
                 "bytes verbatim and nothing else");
  }
  EXPECT_EQ(audience_.walks, 0);
  expect_nothing_written();
}

struct WholeCallCase {
  const char* name;
  std::function<std::vector<federation::ChunkSlotAnswer>(AdoptChunksTest&)> run;
  federation::BlobError::Kind kind;
  std::string text;
};

TEST_F(AdoptChunksTest, WholeCallRefusalsWriteNothing) {
  const std::vector<WholeCallCase> cases = {
      {"empty batch", [](AdoptChunksTest& t) { return t.adopt({}); },
       federation::BlobError::Kind::InvalidArgument, "invalid argument: adopt_sealed_chunks: an empty batch"},
      {"65 chunks",
       [](AdoptChunksTest& t) {
         std::vector<Chunk> chunks;
         for (std::uint64_t i = 0; i < 65; ++i) chunks.push_back(sealed(i, "x"));
         return t.adopt(std::move(chunks));
       },
       federation::BlobError::Kind::InvalidArgument,
       "invalid argument: adopt_sealed_chunks: 65 chunks in one batch; at most 64 \u2014 split "
       "the run"},
      {"over 32 MiB",
       [](AdoptChunksTest& t) {
         // Envelope-shaped, so the run reaches the append's limits.
         const auto shaped = [](std::size_t n) {
           federation::BlobBytes bytes(n, 0);
           const std::string magic("FNBLOB\x01\x00", 8);
           std::copy(magic.begin(), magic.end(), bytes.begin());
           return bytes;
         };
         Chunk big{0, shaped(16777216), 0};
         Chunk bigger{1, shaped(16777217), 0};
         return t.adopt({big, bigger});
       },
       federation::BlobError::Kind::InvalidArgument,
       "invalid argument: adopt_sealed_chunks: 33554433 bytes in one batch; at most 33554432 "
       "\u2014 split the run"},
      {"plaintext provenance",
       [](AdoptChunksTest& t) {
         AdoptProvenance p = community_provenance();
         p.tier = federation::CryptoTier::Plaintext;
         return t.adopt({sealed(0, "x")}, p);
       },
       federation::BlobError::Kind::InvalidArgument,
       "invalid argument: adopt: provenance at \"community\" declares plaintext; plaintext is "
       "put_blob's door (BLOB_REPLICATION.md \u00a76.1)"},
      {"storage floor",
       [](AdoptChunksTest& t) {
         AdoptProvenance p = community_provenance();
         p.cohort_scope = "federation";
         return t.adopt({sealed(0, "x")}, p);
       },
       federation::BlobError::Kind::InvalidArgument,
       "invalid argument: storage floor: a \"federation\" row cannot be recorded at tier "
       "CommunityDek (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)"},
      {"not party to the community",
       [](AdoptChunksTest& t) {
         t.audience_.walk_answer = false;
         return t.adopt({sealed(0, "x")});
       },
       federation::BlobError::Kind::NotPartyTo,
       "not party to community content of community \"c-1\": this node holds nothing it cannot "
       "access (BLOB_REPLICATION.md \u00a74)"},
      {"reserved stream name",
       [](AdoptChunksTest& t) {
         return t.adopt({sealed(0, "x")}, community_provenance(), std::string(64, 'F'));
       },
       federation::BlobError::Kind::InvalidArgument,
       "invalid argument: stream_id " + std::string(64, 'F') +
           " is shaped like a SHA-256; that name is reserved for the one-leaf log of the inline "
           "blob it names (FenraPersist#953) \u2014 name the stream anything else"},
  };
  for (const WholeCallCase& c : cases) {
    SCOPED_TRACE(c.name);
    audience_.walk_answer = true;
    try {
      c.run(*this);
      ADD_FAILURE() << "no refusal";
    } catch (const federation::BlobError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.what(), c.text);
    }
    expect_nothing_written();
  }
}

TEST_F(AdoptChunksTest, AStreamOfAnotherWriterRefusesTheWholeRun) {
  adopt({sealed(0, "first")});
  AdoptProvenance other = community_provenance();
  other.author_key_id = "intruder";
  try {
    adopt({sealed(1, "second")}, other);
    FAIL() << "no refusal";
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: put_blob_chunk: stream s1 belongs to another writer (cohort "
              "community, community Some(\"c-1\")); an append by a different key is refused at "
              "its first chunk (BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)");
  }
  EXPECT_EQ(rows("federation_stream_chunks"), 1);
}

TEST_F(AdoptChunksTest, ADatabaseFailureInTheRunLeavesNoChunkOfIt) {
  store_.exec(
      "CREATE TRIGGER refuse_seq_one BEFORE INSERT ON federation_stream_chunks WHEN NEW.seq = 1 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  try {
    adopt({sealed(0, "first"), sealed(1, "second")});
    FAIL() << "no error";
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    EXPECT_STREQ(error.what(), "backend: put_blob_chunk tx: disk full");
  }
  expect_nothing_written();  // chunk 0, its blob row and its binding went with the transaction
  EXPECT_EQ(rows("federation_stream_epoch_counts"), 0);
}

class AdoptChunksGrantsTest : public AdoptChunksTest {
 protected:
  const Chunk chunk_ = sealed(0, "self chunk");
  const federation::BlobHash address_ = sha_of(chunk_.envelope);
  static AdoptProvenance self_provenance() {
    return AdoptProvenance{
        "author",    "self", std::string("author"), std::nullopt, federation::CryptoTier::InvisibleEncrypted,
        std::nullopt};
  }
  void pend(const std::string& id) {
    store_.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_key_grant_pending (at_rest_sha256, cohort_scope, "
          "attestation_id, signer_key_id) VALUES (?1, 'self', ?2, 'author')");
      s.bind_blob(1, address_).bind(2, id);
      s.run();
    });
    directory_.attestations[id] = adopt_test::content_set(
        id, "author",
        adopt_test::content_envelope(base::hex_encode(address_), "self", "author",
                                     {{"r1", adopt_test::kHybrid}, {"r2", adopt_test::kHybrid}}));
  }
};

TEST_F(AdoptChunksGrantsTest, GrantsThatArrivedBeforeTheBytesAreProjectedOnce) {
  pend("g-1");
  ASSERT_EQ(text_of(adopt({chunk_}, self_provenance())[0]), "stored " + base::hex_encode(address_));
  EXPECT_EQ(rows("federation_blob_key_grants"), 2);
  EXPECT_EQ(rows("federation_key_grant_pending"), 0);
  adopt({chunk_}, self_provenance());  // re-delivery: nothing left to project
  EXPECT_EQ(rows("federation_blob_key_grants"), 2);
}

TEST_F(AdoptChunksGrantsTest, AProjectionFailureFailsTheCallAfterTheChunksAreStored) {
  pend("g-1");
  directory_.fail = true;
  try {
    adopt({chunk_}, self_provenance());
    FAIL() << "no error";
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    EXPECT_STREQ(error.what(),
                 "backend: pending key_grant projection: backend: get_attestation: disk gone");
  }
  EXPECT_EQ(rows("federation_stream_chunks"), 1);
  EXPECT_EQ(rows("federation_key_grant_pending"), 1);
  // The next delivery retries the projection.
  directory_.fail = false;
  adopt({chunk_}, self_provenance());
  EXPECT_EQ(rows("federation_blob_key_grants"), 2);
}

}  // namespace
}  // namespace fenra::store::sqlite
