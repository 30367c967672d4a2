// The owner's abandonment of a live stream on SQLite and PostgreSQL alike: the refusals that
// change nothing (no stream, another or no owner, a sealed stream), the tombstone that refuses
// every later append, the plaintext chunk blobs that stay, and the sealed chunk blobs that go
// with their key grants and community-epoch bindings.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/stream_abandon.hpp"
#include "fenra/store/common/blob/stream_seal.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace fb = federation::blob;
using federation::AbandonOutcome;
using federation::BlobHash;
using federation::CryptoTier;

// The abandonment itself goes through the library call, while its effects are counted in the
// tables by direct SQL, so a check doesn't depend on how the storage reports an abandoned stream.
template <typename Store>
class StreamAbandon : public StreamSealOnBackends<Store> {
 protected:
  // Without a signer the fixture's own one is used, which also owns the streams appended without
  // naming a signer. Pass another to act as a different writer.
  AbandonOutcome abandon(std::string_view stream, const records::LocalSigner* signer = nullptr) {
    return fb::abandon_stream(this->blobs(), signer ? *signer : *this->signer_, stream);
  }
  std::int64_t of_stream(std::string_view table, std::string_view stream) {
    return this->store_.count("SELECT COUNT(*) FROM " + this->t(table) + " WHERE stream_id = '" +
                              std::string(stream) + "'");
  }
  // True only if the stream has a registry row with abandoned_at set; an unknown stream and a live
  // one both give false.
  bool tombstoned(std::string_view stream) {
    return this->store_.count("SELECT COUNT(*) FROM " + this->t("federation_streams") +
                              " WHERE stream_id = '" + std::string(stream) +
                              "' AND abandoned_at IS NOT NULL") == 1;
  }
  // SQLite and PostgreSQL write binary literals differently, so the store type supplies the form
  // for the hash.
  std::int64_t keyed_rows(std::string_view table, const BlobHash& sha) {
    return this->store_.count(
        "SELECT COUNT(*) FROM " + this->t(table) +
        " WHERE at_rest_sha256 = " + Store::bytes_literal(base::hex_encode(sha)));
  }
};

TYPED_TEST_SUITE(StreamAbandon, BlobBackends);

TYPED_TEST(StreamAbandon, RefusalsChangeNothing) {
  const auto other = federation::blob_test::make_signer("other-writer", 9);
  register_node_key(this->dir(), *other);
  this->append("federation", "theirs", 0, std::nullopt, std::nullopt, other.get());
  this->append("federation", "unclaimed", 0, std::nullopt);
  // Clearing the owner by SQL leaves a stream that is registered but belongs to nobody. It is
  // refused with the same text as a stream of another writer.
  this->store_.exec("UPDATE " + this->t("federation_streams") +
                    " SET owner_key_id = NULL WHERE stream_id = 'unclaimed'");
  for (std::uint64_t seq = 0; seq < 2; ++seq)
    this->append("federation", "sealed", seq, std::nullopt);
  this->seal("federation", "sealed", std::nullopt);
  // Abandoned by its owner: to anyone else it is still another writer's stream, not "already".
  this->append("federation", "gone", 0, std::nullopt, std::nullopt, other.get());
  // Checks that this first call did the work, so that "gone" really carries a tombstone when the
  // fixture's signer tries it below.
  ASSERT_FALSE(this->abandon("gone", other.get()).already);

  struct Case {
    const char* stream;
    std::string text;
  };
  const std::string not_owned =
      " belongs to another writer; only its owner abandons it (FenraPersist#954)";
  // The "gone" row fixes the order of the checks: ownership is judged before the tombstone,
  // otherwise a stranger would be told "already".
  const std::vector<Case> cases = {
      {"ghost", "invalid argument: stream_unknown: no stream ghost is held here"},
      {"theirs", "invalid argument: stream_not_owned: stream theirs" + not_owned},
      {"unclaimed", "invalid argument: stream_not_owned: stream unclaimed" + not_owned},
      {"gone", "invalid argument: stream_not_owned: stream gone" + not_owned},
      {"sealed",
       "invalid argument: stream_sealed: stream sealed is sealed; a sealed DAG is evicted, not "
       "abandoned (FenraPersist#954)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    // The state is taken before the attempt because it differs by case: "ghost" has no rows at
    // all, and "gone" is tombstoned from the start. The refusal must leave whatever was there.
    const std::int64_t chunks = this->of_stream("federation_stream_chunks", c.stream);
    const std::int64_t counters = this->of_stream("federation_stream_epoch_counts", c.stream);
    const bool was_tombstoned = this->tombstoned(c.stream);
    const federation::BlobError error = blob_refusal([&] { this->abandon(c.stream); });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument);
    EXPECT_EQ(std::string(error.what()), c.text);
    EXPECT_EQ(this->of_stream("federation_stream_chunks", c.stream), chunks);
    EXPECT_EQ(this->of_stream("federation_stream_epoch_counts", c.stream), counters);
    EXPECT_EQ(this->tombstoned(c.stream), was_tombstoned);
  }
  // The sealed stream keeps its seal on both of its chunks.
  EXPECT_EQ(this->stamped("sealed"), 2);
}

TYPED_TEST(StreamAbandon, TheOwnerTombstonesThePlaintextStreamAndItsChunkBlobsStay) {
  std::vector<BlobHash> chunks;
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    chunks.push_back(this->append("federation", "pub", seq, std::nullopt).chunk_sha256);
  }
  // Without counters at this point, the check for zero after the abandonment would prove nothing.
  ASSERT_GT(this->of_stream("federation_stream_epoch_counts", "pub"), 0);

  // The outcome reads: not already abandoned, three chunks dropped, zero bytes freed. The bytes
  // are zero because plaintext blobs are kept.
  EXPECT_EQ(this->abandon("pub"), (AbandonOutcome{false, 3, 0}));
  EXPECT_TRUE(this->tombstoned("pub"));
  EXPECT_EQ(this->of_stream("federation_stream_chunks", "pub"), 0);
  EXPECT_EQ(this->of_stream("federation_stream_epoch_counts", "pub"), 0);
  // Only the stream's own rows went; the content can still be found by its hash.
  for (const BlobHash& sha : chunks) EXPECT_TRUE(this->blobs().has_blob(sha));

  // Again by the owner: already, nothing counted.
  EXPECT_EQ(this->abandon("pub"), (AbandonOutcome{true, 0, 0}));
  // The id is never reused.
  EXPECT_STREQ(blob_refusal([&] { this->append("federation", "pub", 3, std::nullopt); }).what(),
               ("invalid argument: " + store::blob::stream_abandoned_text("pub")).c_str());
  // The refused append added no chunk row either.
  EXPECT_EQ(this->of_stream("federation_stream_chunks", "pub"), 0);
  // Nothing is left to seal.
  EXPECT_STREQ(blob_refusal([&] { this->seal("federation", "pub", std::nullopt); }).what(),
               "invalid argument: stream pub has no chunks");
}

TYPED_TEST(StreamAbandon, SealedChunkBlobsGoWithTheirGrantsAndBindings) {
  struct Case {
    const char* scope;
    const char* stream;
    const char* key_id;
    CryptoTier tier;
  };
  // One stream sealed under a community epoch key and one under a self key, since both tiers must
  // lose their blobs in the same way.
  for (const Case& c : {Case{"community", "talk", "c1", CryptoTier::CommunityDek},
                        Case{"self", "diary", "amy", CryptoTier::InvisibleEncrypted}}) {
    SCOPED_TRACE(c.stream);
    std::vector<BlobHash> chunks;
    std::uint64_t bytes = 0;
    for (std::uint64_t seq = 0; seq < 2; ++seq) {
      const fb::ScopedChunkOutcome out = this->append(c.scope, c.stream, seq, c.key_id);
      ASSERT_EQ(out.tier, c.tier);
      chunks.push_back(out.chunk_sha256);
      // Sizes have to be read while the blobs exist. Their sum is the stored, sealed size, which
      // the outcome must report as freed.
      bytes += this->blobs().blob_head(out.chunk_sha256)->size_bytes;
    }
    // A grant and a binding on every chunk, whatever the append itself wrote.
    for (const BlobHash& sha : chunks) {
      // The wrap is placeholder text: nothing opens it, the test only counts the rows.
      this->blobs().put_at_rest_grants(
          sha,
          {{"amy-phone", std::string(federation::at_rest::kKeyGrantWrapV2Algorithm), "wrapped"}},
          c.scope);
      // A community append has already bound its chunk, and at_rest_sha256 admits one row per
      // chunk, so a conflict keeps the existing binding.
      this->store_.exec("INSERT INTO " + this->t("federation_community_blob_epoch") +
                        " (at_rest_sha256, community_key_id, minter_key_id, epoch) VALUES (" +
                        TypeParam::bytes_literal(base::hex_encode(sha)) +
                        ", 'c1', 'm', 0) ON CONFLICT (at_rest_sha256) DO NOTHING");
      // Makes sure there is a grant to lose before the count is expected to fall to 0.
      ASSERT_GT(this->keyed_rows("federation_blob_key_grants", sha), 0);
    }

    EXPECT_EQ(this->abandon(c.stream), (AbandonOutcome{false, 2, bytes}));
    EXPECT_TRUE(this->tombstoned(c.stream));
    for (const BlobHash& sha : chunks) {
      EXPECT_FALSE(this->blobs().has_blob(sha));
      EXPECT_EQ(this->keyed_rows("federation_blob_key_grants", sha), 0);
      EXPECT_EQ(this->keyed_rows("federation_community_blob_epoch", sha), 0);
    }
  }
}

TYPED_TEST(StreamAbandon, OfTwoAbandonmentsAtOnceOneDoesTheWork) {
  for (std::uint64_t seq = 0; seq < 4; ++seq) this->append("federation", "race", seq, std::nullopt);
  // The async policy gives each call its own thread. A deferred one would run inside get(), one
  // after the other, and there would be no race.
  auto first = std::async(std::launch::async, [&] { return this->abandon("race"); });
  auto second = std::async(std::launch::async, [&] { return this->abandon("race"); });
  // get() rethrows what the thread threw, so a call that failed on the conflict instead of
  // answering would fail the test.
  const AbandonOutcome a = first.get();
  const AbandonOutcome b = second.get();
  // Either call may win, so the checks fix no order: one reports the work and the other "already",
  // and the dropped chunks add up to 4, not 8.
  EXPECT_NE(a.already, b.already);
  EXPECT_EQ(a.chunks_dropped + b.chunks_dropped, 4u);
}

}  // namespace
}  // namespace fenra::store::test
