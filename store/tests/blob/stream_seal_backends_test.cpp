// The stream seal on SQLite and PostgreSQL alike. The store's write records a DAG whole or not
// at all: its checks before the transaction, a stream that moved or was abandoned, an epoch that
// is no longer current. The seal over it: a commons stream sealed in clear and repeatable, the
// refusals that come before anything is written (ownership, damaged or missing chunk rows), a
// community stream and the two kinds of self streams sealed and read back by the member device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/crypto/hash.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "fenra/federation/generated/forwarding_blob_storage.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace fb = federation::blob;
namespace at_rest = federation::at_rest;
using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using federation::CryptoTier;
using federation::StreamSealChild;
using federation::StreamSealWrite;

// Drives the store's own write with hand-built DAGs, without the seal on top, so a test can spoil
// one field at a time and see which check answers.
template <typename Store>
class StreamSealWrites : public StreamSealOnBackends<Store> {
 protected:
  // A write over `stream` of a root of `length` bytes and two children, at the commons tier.
  StreamSealWrite write_over(std::string stream, std::uint64_t chunk_count,
                             std::size_t length = 40) const {
    StreamSealWrite write;
    // Root and children are filler bytes, not a real manifest: the tests here depend on lengths,
    // addresses and counts, and the store accepts such a body.
    write.body = BlobBytes(length, 'r');
    write.sha256 = crypto::sha256(write.body);
    // A declared size that has nothing to do with the body's length; a test below reads back 48
    // for a root whose body is kInlineCap bytes long.
    write.size_bytes = 48;
    write.chunk_count = chunk_count;
    for (std::uint64_t i = 0; i < 2; ++i) {
      // Thirty bytes of 'x' and thirty-one of 'y': the children differ in content and length, so
      // they get different addresses and rows.
      BlobBytes child(30 + i, static_cast<std::uint8_t>('x' + i));
      // The hash has to be taken before the next statement moves the bytes out of child.
      const BlobHash sha = crypto::sha256(child);
      write.children.push_back(StreamSealChild{std::move(child), i, sha});
    }
    write.stream_id = std::move(stream);
    write.cohort_scope = "federation";
    write.media_type = "text/plain";
    write.tier = CryptoTier::Plaintext;
    return write;
  }
  std::int64_t blob_rows() { return this->rows("federation_blobs"); }
};

TYPED_TEST_SUITE(StreamSealWrites, BlobBackends);

// Each case starts from a write that fits the stream and breaks one thing, so the expected refusal
// can come from that thing alone.
TYPED_TEST(StreamSealWrites, RefusalsBeforeTheTransactionStoreNothing) {
  // One chunk matches the chunk_count of 1 used below, which rules out the moved-stream refusal as
  // the cause.
  this->append("federation", "pub", 0, std::nullopt);
  const std::int64_t before = this->blob_rows();
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; kInlineCap is a
    // constant of the fixture and needs no capture.
    void (*spoil)(StreamSealWrite&);
    BlobError::Kind kind;
    std::string text;
  };
  // One byte over the cap is the smallest refused length. A root of exactly kInlineCap bytes is
  // accepted in the next test.
  const std::string big = std::to_string(TestFixture::kInlineCap + 1);
  // Where text is empty, the case checks the kind alone.
  const std::vector<Case> cases = {
      {"a commons scope at a sealed tier",
       [](StreamSealWrite& w) { w.tier = CryptoTier::CommunityDek; }, BlobError::Kind::InvalidArgument,
       "invalid argument: storage floor: a \"federation\" row cannot be recorded at tier "
       "CommunityDek (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)"},
      {"a root over the inline cap",
       [](StreamSealWrite& w) {
         w.body.assign(TestFixture::kInlineCap + 1, 'r');
         // Rehashing keeps the root at its own address; otherwise a hash mismatch would be a
         // second possible reason for the refusal.
         w.sha256 = crypto::sha256(w.body);
       },
       BlobError::Kind::InlineSizeExceeded,
       "inline blob size " + big + " exceeds deployment cap 4096 bytes; use BlobBody::External "
       "for larger payloads"},
      {"a root that is not its address", [](StreamSealWrite& w) { w.sha256[0] ^= 1; },
       BlobError::Kind::HashMismatch, ""},
      {"a size past the signed range",
       [](StreamSealWrite& w) { w.size_bytes = 9223372036854775808ULL; },
       BlobError::Kind::InvalidArgument,
       "invalid argument: seal_stream_with_scope: size_bytes exceeds i64"},
      {"a child over the inline cap",
       [](StreamSealWrite& w) {
         // The second child is the spoiled one, so the check has to reach past the first. It is
         // rehashed for the same reason as the root above.
         w.children[1].envelope.assign(TestFixture::kInlineCap + 1, 'c');
         w.children[1].sha256 = crypto::sha256(w.children[1].envelope);
       },
       BlobError::Kind::InlineSizeExceeded,
       "inline blob size " + big + " exceeds deployment cap 4096 bytes; use BlobBody::External "
       "for larger payloads"},
      {"a child that is not its address", [](StreamSealWrite& w) { w.children[0].sha256[5] ^= 1; },
       BlobError::Kind::HashMismatch, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh write for each case, since spoil changes it in place and the damage would otherwise
    // add up.
    StreamSealWrite write = this->write_over("pub", 1);
    c.spoil(write);
    const BlobError error = blob_refusal([&] { this->blobs().seal_stream_with_scope(write); });
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
    // The spoiled child cases matter most here: the root was sound, yet it must not have been
    // stored ahead of its children.
    EXPECT_EQ(this->blob_rows(), before);
    EXPECT_EQ(this->stamped("pub"), 0);
  }
}

// Goes through one write's life: refused while its count is wrong, stored once the count fits,
// then repeated without effect.
TYPED_TEST(StreamSealWrites, ADagIsRecordedWholeOnlyOverTheChunksItWasBuiltOver) {
  for (std::uint64_t seq = 0; seq < 2; ++seq) this->append("federation", "pub", seq, std::nullopt);
  const std::int64_t before = this->blob_rows();

  // A chunk the manifest does not cover: refused naming both counts, nothing stored.
  StreamSealWrite write = this->write_over("pub", 1, TestFixture::kInlineCap);
  EXPECT_STREQ(blob_refusal([&] { this->blobs().seal_stream_with_scope(write); }).what(),
               "invalid argument: seal_stream_with_scope: stream pub has 2 chunk(s) but the "
               "manifest was built over 1; the stream moved under the seal \u2014 list it again "
               "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
  // All three places a DAG leaves traces are checked: blob rows, child relations and the stamps on
  // the stream's chunks.
  EXPECT_EQ(this->blob_rows(), before);
  EXPECT_EQ(this->rows("federation_manifest_children"), 0);
  EXPECT_EQ(this->stamped("pub"), 0);

  // Over both chunks (a root exactly at the cap): root, children, relations and stamps.
  write.chunk_count = 2;
  this->blobs().seal_stream_with_scope(write);
  // The head reports the declared size of 48, not the length of the body.
  EXPECT_EQ(this->blobs().blob_head(write.sha256),
            (federation::BlobHead{"chunk_dag", CryptoTier::Plaintext, "federation", 48}));
  // write_over names no author, and the provenance still shows this node's writer.
  EXPECT_EQ(this->blobs().blob_provenance(write.sha256)->author_key_id, this->writer());
  // Children are recorded as ordinary inline blobs, each with its envelope's length as size (30
  // and 31), under the scope and tier of the write.
  for (const StreamSealChild& child : write.children) {
    EXPECT_EQ(this->blobs().blob_head(child.sha256),
              (federation::BlobHead{"inline", CryptoTier::Plaintext, "federation",
                                    child.envelope.size()}));
  }
  EXPECT_EQ(this->rows("federation_manifest_children"), 2);
  EXPECT_EQ(this->stamped("pub"), 2);
  // Three new rows are the root and its two children. The chunks already had theirs, counted in
  // before.
  EXPECT_EQ(this->blob_rows(), before + 3);

  // Again: nothing new, only the stamps.
  this->blobs().seal_stream_with_scope(write);
  // Rows are keyed by content address, so the same bytes land on the rows they already have.
  EXPECT_EQ(this->blob_rows(), before + 3);
  EXPECT_EQ(this->rows("federation_manifest_children"), 2);

  // A tombstoned stream is refused by name, even when its count moved too.
  this->append("federation", "gone", 0, std::nullopt);
  // The tombstone is set directly in the table, so the test depends on the write's own check and
  // not on how a stream gets abandoned.
  this->store_.exec("UPDATE " + this->t("federation_streams") + " SET abandoned_at = " +
                    TypeParam::now() + " WHERE stream_id = 'gone'");
  // The stream holds one chunk and the write claims seven. Both checks would refuse it, and the
  // expected text shows that abandonment is tested first.
  StreamSealWrite gone = this->write_over("gone", 7);
  // A body of its own gives the root an address no earlier write used, so the has_blob check below
  // speaks for this write alone.
  gone.body = BlobBytes{'g'};
  gone.sha256 = crypto::sha256(gone.body);
  EXPECT_STREQ(blob_refusal([&] { this->blobs().seal_stream_with_scope(gone); }).what(),
               "invalid argument: stream_abandoned: stream gone was abandoned by its owner; its "
               "id is tombstoned and never reused (FenraPersist#954) \u2014 start a new stream");
  EXPECT_FALSE(this->blobs().has_blob(gone.sha256));
}

TYPED_TEST(StreamSealWrites, ABoundWriteNeedsTheEnabledCurrentEpoch) {
  this->append("community", "talk", 0, "c1");  // mints epoch 0 of (c1, this node)
  StreamSealWrite write = this->write_over("talk", 1);
  // Scope and tier change together: the storage floor refuses a scope whose tier does not suit it.
  write.cohort_scope = "community";
  write.tier = CryptoTier::CommunityDek;
  // The binding names the community, the key that minted the epoch, and the epoch. The append
  // above minted epoch 0, so this one is current.
  write.binding = federation::BlobEpochBinding{"c1", this->writer(), 0};
  this->blobs().seal_stream_with_scope(write);
  // The root and both children carry the binding, so each row can be traced to the epoch it was
  // sealed under.
  for (const BlobHash& sha : {write.sha256, write.children[0].sha256, write.children[1].sha256}) {
    EXPECT_EQ(this->blobs().community_dek_blob_epoch(sha), write.binding);
  }

  // After a rotation epoch 0 takes no new DAG: nothing of it is stored.
  this->blobs().community_dek_bump_epoch("c1", this->writer());
  StreamSealWrite late = this->write_over("talk", 1);
  late.cohort_scope = "community";
  late.tier = CryptoTier::CommunityDek;
  // The bytes must be new. Rows already held under epoch 0 may be stored again, as the last call
  // of this test shows, so reusing the old DAG would prove nothing.
  late.body = BlobBytes{'l', 'a', 't', 'e'};
  late.sha256 = crypto::sha256(late.body);
  late.children[0].envelope = BlobBytes{'n', 'e', 'w'};
  late.children[0].sha256 = crypto::sha256(late.children[0].envelope);
  late.binding = write.binding;
  const BlobError error = blob_refusal([&] { this->blobs().seal_stream_with_scope(late); });
  EXPECT_EQ(error.kind(), BlobError::Kind::EpochNotCurrent);
  EXPECT_STREQ(error.what(),
               "community \"c1\" epoch 0 is not the current enabled epoch \u2014 a rotated or "
               "destroyed epoch accepts no new content (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  EXPECT_FALSE(this->blobs().has_blob(late.sha256));
  // Just the first child is checked: the second still has the bytes of the earlier write and is
  // rightly present.
  EXPECT_FALSE(this->blobs().has_blob(late.children[0].sha256));
  // Stored again under the epoch it already holds: nothing to refuse.
  this->blobs().seal_stream_with_scope(write);
}

// Adds nothing to the shared fixture; it gives the tests of the whole seal, from listing to
// grants, a suite of their own.
template <typename Store>
class StreamSeal : public StreamSealOnBackends<Store> {};
TYPED_TEST_SUITE(StreamSeal, BlobBackends);

// At the commons tier there is no key and no nonce, so the DAG depends on the chunks alone. That
// is why it can be read by anyone and sealed again to the same address.
TYPED_TEST(StreamSeal, ACommonsStreamIsSealedInClearRepeatablyAndAnnounced) {
  for (std::uint64_t seq = 0; seq < 3; ++seq) this->append("federation", "pub", seq, std::nullopt);
  const std::int64_t claims = this->rows("federation_attestations");
  const std::int64_t blobs = this->rows("federation_blobs");
  // The associated data is present but has no bytes, and that is refused as well: passing it at
  // all is what counts, not its length.
  const BlobError bound = blob_refusal([&] { this->seal("federation", "pub", std::nullopt, BlobBytes{}); });
  EXPECT_TRUE(std::string(bound.what()).ends_with(
      " is at the plaintext tier; associated data has nothing to bind to \u2014 a plaintext row "
      "is not sealed"))
      << bound.what();
  EXPECT_EQ(this->rows("federation_blobs"), blobs);

  const fb::ScopedSealOutcome out = this->seal("federation", "pub", std::nullopt);
  EXPECT_EQ(out.tier, CryptoTier::Plaintext);
  EXPECT_EQ(out.chunk_count, 3u);
  // Three chunks of 24 bytes each: 3 * 24 = 72.
  EXPECT_EQ(out.total_size, 72u);
  // No epoch, no key axes and an empty grant report, since in clear there is nothing to hand to a
  // device.
  EXPECT_FALSE(out.epoch);
  EXPECT_TRUE(out.axes.empty());
  EXPECT_EQ(out.report, at_rest::GrantReport{});
  EXPECT_EQ(this->rows("federation_attestations"), claims + 1);  // this node's custody claim
  EXPECT_EQ(this->stamped("pub"), 3);
  const auto body = this->blobs().get_blob(out.manifest_sha256);
  // Fatal, because the next lines take the manifest out of this variant; std::get would throw on
  // another body kind.
  ASSERT_TRUE(body && std::holds_alternative<federation::blob_body::ChunkDag>(*body));
  const federation::ChunkManifest& manifest =
      std::get<federation::blob_body::ChunkDag>(*body).manifest;
  ASSERT_EQ(manifest.chunks.size(), 3u);
  // The manifest addresses the hash of the chunk's plain text, with no envelope around it.
  EXPECT_EQ(manifest.chunks[2].sha256, crypto::sha256(chunk_text(2)));
  EXPECT_EQ(this->read(out.manifest_sha256, out.total_size, "anyone"), this->joined(0, 2));

  // The same stream sealed again is the same DAG.
  EXPECT_EQ(this->seal("federation", "pub", std::nullopt).manifest_sha256, out.manifest_sha256);
}

// Prepares one stream per fault, damages the tables by SQL, and then expects each seal to stop at
// its own check with no DAG row and no stamp left behind.
TYPED_TEST(StreamSeal, RefusalsBeforeTheDagLeaveNothingSealed) {
  const auto other = federation::blob_test::make_signer("other-writer", 9);
  // The second writer's key goes into the directory before it appends, so its stream is validly
  // written and fails the seal for ownership alone.
  register_node_key(this->dir(), *other);
  this->append("federation", "theirs", 0, std::nullopt, std::nullopt, other.get());
  this->append("self", "mine", 0, "amy");
  // Chunk text depends on seq and not on the stream, and plain chunks are addressed by their text.
  // The four streams therefore share one blob row for seq 1, and an UPDATE by that hash reaches
  // them all.
  for (const char* stream : {"rowless", "retiered", "recohorted", "lost"}) {
    this->append("federation", stream, 0, std::nullopt);
    this->append("federation", stream, 1, std::nullopt);
  }
  this->append("community", "unbound", 0, "c1");
  const std::string chunk1 = base::hex_encode(crypto::sha256(chunk_text(1)));
  const std::string blobs = this->t("federation_blobs");
  // Damage the stored rows behind the seal's back.
  this->store_.exec("DELETE FROM " + this->t("federation_streams") + " WHERE stream_id = 'rowless'");
  // The same bytes are chunk 1 of several streams: the retiered and recohorted rows use their
  // own streams' chunk 0 text instead, made distinct below.
  this->store_.exec("UPDATE " + blobs + " SET crypto_tier = 'community_dek' WHERE sha256 = " +
                    TypeParam::bytes_literal(chunk1));
  // A community chunk is stored sealed, so its address cannot be computed from the text and has to
  // be looked up.
  const auto unbound = this->blobs().stream_chunk_at("unbound", 0);
  ASSERT_TRUE(unbound);
  this->store_.exec("DELETE FROM " + this->t("federation_community_blob_epoch") +
                    " WHERE at_rest_sha256 = " +
                    TypeParam::bytes_literal(base::hex_encode(unbound->chunk_sha)));

  struct Case {
    const char* name;
    std::string scope, stream;
    std::optional<std::string> key_id;
    std::string text;
  };
  // The shared chunk row is at the wrong tier for "rowless" too, but the missing stream row is
  // found first. In the "mine" case the scope agrees and the absent community alone causes the
  // refusal.
  const std::vector<Case> cases = {
      {"a stream with no chunk", "federation", "empty", std::nullopt,
       "invalid argument: stream empty has no chunks"},
      {"chunks without their stream row", "federation", "rowless", std::nullopt,
       "backend: seal_stream_scoped: stream rowless has chunk rows but no federation_streams "
       "row \u2014 corruption (V143 writes it with the first chunk and backfills the rest)"},
      {"a call without the community its stream names", "self", "mine", std::nullopt,
       "invalid argument: seal_stream_scoped: stream mine belongs to cohort \"self\", community "
       "Some(\"amy\"); this call names cohort \"self\", community None "
       "(BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)"},
      {"a stream of another writer", "federation", "theirs", std::nullopt,
       "invalid argument: seal_stream_scoped: stream theirs belongs to another writer (cohort "
       "\"federation\", community None); a seal by a different key is refused "
       "(BLOB_ENCRYPTION_AT_REST.md \u00a712.9, I41)"},
      {"a chunk row at another tier", "federation", "retiered", std::nullopt,
       "invalid argument: seal_stream_scoped: chunk seq 1 (" + chunk1 +
           ") is recorded at tier community_dek, but this DAG resolves to plaintext; a DAG whose "
           "chunks are not all at its tier is refused (BLOB_ENCRYPTION_AT_REST.md \u00a712.3, "
           "I32)"},
      {"a community chunk that lost its epoch binding", "community", "unbound", "c1",
       "backend: seal_stream_scoped: chunk seq 0 is recorded at community_dek but carries no "
       "epoch binding \u2014 corruption"},
  };
  // Counted after all the damage is done, so the comparisons in the loop measure the seals and
  // nothing else.
  const std::int64_t dags = this->dag_rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(blob_refusal([&] { this->seal(c.scope, c.stream, c.key_id); }).what()),
              c.text);
    EXPECT_EQ(this->dag_rows(), dags);
    EXPECT_EQ(this->stamped(c.stream), 0);
  }

  // Restore the tier; then a chunk under another cohort, and a chunk whose blob row is gone:
  // the store counts the index row the listing could not join, so the write is refused.
  this->store_.exec("UPDATE " + blobs + " SET crypto_tier = 'plaintext', cohort_scope = "
                    "'species' WHERE sha256 = " + TypeParam::bytes_literal(chunk1));
  // Chunk 0 still sits under "federation", so the first mismatch is at seq 1.
  EXPECT_STREQ(blob_refusal([&] { this->seal("federation", "recohorted", std::nullopt); }).what(),
               "invalid argument: seal_stream_scoped: chunk seq 1 is recorded under cohort "
               "\"species\", but this DAG is being sealed under \"federation\" "
               "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3, I32)");
  // The index row of seq 1 remains while its blob row goes: the seal lists one chunk and the store
  // counts two. This refusal therefore comes from the write, as its text shows, and not from the
  // seal's own checks.
  this->store_.exec("DELETE FROM " + blobs + " WHERE sha256 = " + TypeParam::bytes_literal(chunk1));
  EXPECT_STREQ(blob_refusal([&] { this->seal("federation", "lost", std::nullopt); }).what(),
               "invalid argument: seal_stream_with_scope: stream lost has 2 chunk(s) but the "
               "manifest was built over 1; the stream moved under the seal \u2014 list it again "
               "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
  EXPECT_EQ(this->dag_rows(), dags);
  EXPECT_EQ(this->stamped("lost"), 0);
}

// Covers the sealed path from append to read: one epoch, a manifest split over several rows, a
// grant to the member's device, and a refusal for a reader without one.
TYPED_TEST(StreamSeal, ACommunityStreamIsSealedUnderItsEpochAndReadByTheMemberDevice) {
  const BlobBytes aad{'c', 't', 'x'};
  // Long enough that its sealed manifest does not fit one inline row.
  constexpr std::uint64_t kChunks = 45;
  // The associated data given here has to be given again to the seal and to each read, since it is
  // bound into the encryption.
  for (std::uint64_t seq = 0; seq < kChunks; ++seq) this->append("community", "talk", seq, "c1", aad);
  const fb::ScopedSealOutcome out = this->seal("community", "talk", "c1", aad);
  EXPECT_EQ(out.tier, CryptoTier::CommunityDek);
  // The first append minted epoch 0 and nothing has rotated it since.
  EXPECT_EQ(out.epoch, 0u);
  EXPECT_EQ(out.chunk_count, kChunks);
  EXPECT_EQ(out.report.granted, std::vector<std::string>{"amy-phone"});
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(out.manifest_sha256),
            (federation::BlobEpochBinding{"c1", this->writer(), 0}));
  // Two or more child relations show that the sealed manifest really was split; with too few
  // chunks this test would pass through the single-row path.
  EXPECT_GE(this->rows("federation_manifest_children"), 2);
  EXPECT_EQ(this->stamped("talk"), static_cast<std::int64_t>(kChunks));

  EXPECT_EQ(this->read(out.manifest_sha256, out.total_size, "amy-phone", aad),
            this->joined(0, kChunks - 1));
  // The stranger passes the right address, size and associated data, so the missing grant is the
  // one thing that stops the read.
  EXPECT_EQ(blob_refusal([&] { this->read(out.manifest_sha256, out.total_size, "stranger", aad); })
                .kind(),
            BlobError::Kind::NotGranted);
  // A fresh nonce each time: a second seal is a second DAG, readable alike.
  const fb::ScopedSealOutcome again = this->seal("community", "talk", "c1", aad);
  EXPECT_NE(again.manifest_sha256, out.manifest_sha256);
  EXPECT_EQ(this->read(again.manifest_sha256, again.total_size, "amy-phone", aad),
            this->joined(0, kChunks - 1));
}

// Self chunks appended with an owner share a stream key. Sealing closes the open key epoch with
// one more chunk, and a later seal finds it closed.
TYPED_TEST(StreamSeal, AStreamKeyedSelfStreamIsTerminatedThenSealed) {
  for (std::uint64_t seq = 0; seq < 3; ++seq) this->append("self", "diary", seq, "amy");
  // Confirms that the epoch is still open before the seal; otherwise the terminated flag checked
  // afterwards would prove nothing.
  ASSERT_FALSE(this->blobs().stream_dek_list("diary").front().terminated);

  const fb::ScopedSealOutcome out = this->seal("self", "diary", "amy");
  EXPECT_EQ(out.tier, CryptoTier::InvisibleEncrypted);
  EXPECT_EQ(out.chunk_count, 4u);  // the three chunks and the open epoch's terminator
  // The terminator counts as a chunk but adds no content, so the total stays at 3 * 24 = 72.
  EXPECT_EQ(out.total_size, 72u);
  EXPECT_TRUE(this->blobs().stream_dek_list("diary").front().terminated);
  EXPECT_EQ(out.report.granted, std::vector<std::string>{"amy-phone"});
  // Fatal, since calling front() on an empty list is undefined.
  ASSERT_FALSE(out.axes.empty());
  // The first axis is for the DAG's root: the manifest's address in hex, the cohort and the owner.
  EXPECT_EQ(std::get<federation::key_grants::key_grant_axis::Content>(out.axes.front()),
            (federation::key_grants::key_grant_axis::Content{
                base::hex_encode(out.manifest_sha256), "self", "amy"}));
  EXPECT_EQ(this->read(out.manifest_sha256, out.total_size, "amy-phone"), this->joined(0, 2));

  // Nothing left to terminate: the same chunks, under fresh keys, at a new address.
  const fb::ScopedSealOutcome again = this->seal("self", "diary", "amy");
  // Still four: a second terminator would have made it five.
  EXPECT_EQ(again.chunk_count, 4u);
  EXPECT_NE(again.manifest_sha256, out.manifest_sha256);

  // A chunk at an epoch this node holds no stream key for cannot join a stream-keyed DAG.
  const federation::BlobBytes stray = at_rest::encode_at_rest_envelope(
      at_rest::aes_gcm_seal(fresh_dek().bytes(), std::nullopt, chunk_text(9)));
  // Stored directly through the blob store with epoch 77, an epoch for which the stream has no key
  // here. The envelope itself is well formed, so the seal can object to nothing but the key.
  this->blobs().put_blob_chunk("diary", 9, federation::blob_body::Inline{stray}, 24, 77, "self",
                               CryptoTier::InvisibleEncrypted, "amy", this->writer(),
                               std::nullopt, std::nullopt);
  EXPECT_STREQ(blob_refusal([&] { this->seal("self", "diary", "amy"); }).what(),
               "invalid argument: seal_stream_scoped: chunk seq 9 of stream diary is at epoch 77, "
               "which holds no stream DEK on this node \u2014 one DAG never mixes per-chunk and "
               "stream keys (FenraPersist#969)");
}

// In a per-chunk stream each chunk has its own key, so sealing the manifest is not enough: the
// device also needs every chunk key. The test seals once with all keys at hand, and then with one
// retention copy removed.
TYPED_TEST(StreamSeal, APerChunkSelfStreamHandsEveryChunkKeyToTheDevice) {
  // A stream whose first chunk came without a stream key stays per-chunk keyed; that chunk's
  // key is kept here but was never wrapped to the phone.
  const at_rest::Dek first = fresh_dek();
  // The associated data ties the envelope to stream "notes" and seq 0. It has to match what a
  // reader rebuilds for that position, or the read further down could not open the chunk.
  const BlobBytes body = at_rest::encode_at_rest_envelope(at_rest::aes_gcm_seal(
      first.bytes(), at_rest::ByteView(at_rest::chunk_aad(std::nullopt, "notes", 0)),
      chunk_text(0)));
  const BlobHash sha = this->blobs().put_blob_chunk(
      "notes", 0, federation::blob_body::Inline{body}, 24, 5, "self",
      CryptoTier::InvisibleEncrypted, "amy", this->writer(), std::nullopt, std::nullopt);
  // This is the node's own copy of the chunk key, wrapped under its content master key. The seal
  // needs it to recover the key and wrap it for the phone; without it the seal fails, as shown
  // below.
  this->blobs().put_at_rest_grant(
      sha, at_rest::kSelfRetentionRecipient, "aes256_gcm_content_master",
      at_rest::wrap_dek_for_persist(this->blobs().resolve_content_master_key(), first.bytes()),
      "self");
  this->append("self", "notes", 1, "amy");
  // An empty list shows that the second append did not start a stream key either, so both chunks
  // have keys of their own.
  ASSERT_TRUE(this->blobs().stream_dek_list("notes").empty());

  const fb::ScopedSealOutcome out = this->seal("self", "notes", "amy");
  // Two and not three: without a stream key there is no epoch to close, so no terminator is added.
  EXPECT_EQ(out.chunk_count, 2u);
  EXPECT_TRUE(this->blobs().get_at_rest_grant(sha, "amy-phone"));  // granted by the seal
  // The chunk's own address must be among the axes, not just the manifest's, because its key was
  // handed out separately.
  EXPECT_NE(std::find(out.axes.begin(), out.axes.end(),
                      federation::key_grants::KeyGrantAxis{
                          federation::key_grants::key_grant_axis::Content{base::hex_encode(sha),
                                                                          "self", "amy"}}),
            out.axes.end());
  // Chunk 0 can be opened by the phone just because of the grant the seal made.
  EXPECT_EQ(this->read(out.manifest_sha256, out.total_size, "amy-phone"), this->joined(0, 1));

  // A chunk whose retention copy is gone is corrupt cascade state, found after the DAG is stored.
  this->store_.exec("DELETE FROM " + this->t("federation_blob_key_grants") +
                    " WHERE at_rest_sha256 = " + TypeParam::bytes_literal(base::hex_encode(sha)) +
                    " AND recipient_key_id = '__persist_self__'");
  const std::int64_t dags = this->dag_rows();
  // The phone still holds its grant from the first seal, but the seal asks for the retention copy
  // all the same.
  EXPECT_STREQ(blob_refusal([&] { this->seal("self", "notes", "amy"); }).what(),
               "backend: seal_stream_scoped: chunk 0 of stream notes has no persist "
               "self-retention row (corrupt cascade state)");
  // One DAG more, unlike the refusals in the earlier tests: the manifest is written first and the
  // chunk keys are handed over afterwards.
  EXPECT_EQ(this->dag_rows(), dags + 1);

  // A self stream whose row names no owner key, sealed without one.
  this->blobs().put_blob_chunk("bare", 0, federation::blob_body::Inline{body}, 24, 0, "self",
                               CryptoTier::InvisibleEncrypted, std::nullopt, this->writer(),
                               std::nullopt, std::nullopt);
  EXPECT_STREQ(blob_refusal([&] { this->seal("self", "bare", std::nullopt); }).what(),
               "invalid argument: cohort_scope \"self\" requires the owner (self) or family key "
               "id in the community_key_id argument");
  // The count has not moved since the previous refusal, so this one came before the write.
  EXPECT_EQ(this->dag_rows(), dags + 1);
}

// Rotates the community "c1" of `minter` just before each of the first `moves` seal writes, as
// a rotation committed between the seal's epoch read and its write would.
class RotatingBeforeTheWrite final : public federation::ForwardingBlobStorage {
 public:
  RotatingBeforeTheWrite(const federation::BlobStorage& inner, std::string minter, int moves)
      : ForwardingBlobStorage(inner), minter_(std::move(minter)), moves_(moves) {}
  // The seal's write is the one call changed here. By then the seal has read the current epoch and
  // bound the DAG to it, so a rotation at this point makes that binding stale.
  void seal_stream_with_scope(const StreamSealWrite& write) const override {
    if (moves_ > 0) {
      // Counted down before the rotation, so once moves_ reaches zero, writes go straight through.
      --moves_;
      inner().community_dek_bump_epoch("c1", minter_);
    }
    inner().seal_stream_with_scope(write);
  }

 private:
  std::string minter_;
  mutable int moves_;  // the test's one thread only
};

// Two rotations are absorbed by sealing again, and a third exhausts the attempts and lets the
// store's refusal reach the caller.
TYPED_TEST(StreamSeal, ACommunityEpochMovingUnderTheWriteIsResealedAtMostThreeTimes) {
  this->append("community", "talk", 0, "c1");
  // The request is built by hand because the fixture's seal helper does not take the storage to
  // use, and here it has to be the wrapper.
  fb::StreamSealRequest request;
  request.cohort_scope = "community";
  request.stream_id = "talk";
  request.community_key_id = "c1";

  // Attempt one binds epoch 0 and finds 1 current, attempt two binds 1 and finds 2, and attempt
  // three binds 2 with no rotation left and is stored.
  const RotatingBeforeTheWrite twice(this->blobs(), this->writer(), 2);
  const fb::ScopedSealOutcome out =
      fb::seal_stream_scoped(twice, this->dir(), *this->signer_, request);
  EXPECT_EQ(out.epoch, 2u);  // the third attempt's epoch
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(out.manifest_sha256),
            (federation::BlobEpochBinding{"c1", this->writer(), 2}));
  // The chunk was appended at epoch 0 and the DAG sealed at epoch 2, and the phone can open both.
  EXPECT_EQ(this->read(out.manifest_sha256, out.total_size, "amy-phone"), this->joined(0, 0));
  // The two refused attempts left nothing behind.
  EXPECT_EQ(this->dag_rows(), 1);

  // Starts from epoch 2: the attempts bind 2, 3 and 4 while the rotations lead to 3, 4 and 5. The
  // last refusal therefore names epoch 4.
  const RotatingBeforeTheWrite thrice(this->blobs(), this->writer(), 3);
  const BlobError error =
      blob_refusal([&] { fb::seal_stream_scoped(thrice, this->dir(), *this->signer_, request); });
  EXPECT_EQ(error.kind(), BlobError::Kind::EpochNotCurrent);
  EXPECT_STREQ(error.what(),
               "community \"c1\" epoch 4 is not the current enabled epoch \u2014 a rotated or "
               "destroyed epoch accepts no new content (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  EXPECT_EQ(this->dag_rows(), 1);
}

// Appends chunk `seq` of "pub" as another producer would, just before the seal's write.
class AppendingBeforeTheWrite final : public federation::ForwardingBlobStorage {
 public:
  AppendingBeforeTheWrite(const federation::BlobStorage& inner, std::string writer,
                          std::uint64_t seq)
      : ForwardingBlobStorage(inner), writer_(std::move(writer)), seq_(seq) {}
  // The new chunk is committed after the seal has listed the stream and before the store counts
  // it, so the manifest is one chunk short. Its bytes go in as plain text, as the commons tier
  // stores them.
  void seal_stream_with_scope(const StreamSealWrite& write) const override {
    inner().put_blob_chunk("pub", seq_, federation::blob_body::Inline{chunk_text(seq_)}, 24, 0,
                          "federation", CryptoTier::Plaintext, std::nullopt, writer_,
                          std::nullopt, std::nullopt);
    inner().seal_stream_with_scope(write);
  }

 private:
  std::string writer_;
  std::uint64_t seq_;
};

TYPED_TEST(StreamSeal, AStreamThatMovesUnderTheSealIsRefusedAndSealsWhenListedAgain) {
  for (std::uint64_t seq = 0; seq < 2; ++seq) this->append("federation", "pub", seq, std::nullopt);
  fb::StreamSealRequest request;
  request.cohort_scope = "federation";
  request.stream_id = "pub";
  // Seq 2 directly follows the two chunks appended above, so the stream stays contiguous and can
  // be sealed afterwards.
  const AppendingBeforeTheWrite moving(this->blobs(), this->writer(), 2);
  // Unlike a rotated epoch, a moved stream is not tried again inside the seal: the write built
  // over 2 chunks meets 3, and the refusal goes to the caller.
  EXPECT_STREQ(
      blob_refusal([&] { fb::seal_stream_scoped(moving, this->dir(), *this->signer_, request); })
          .what(),
      "invalid argument: seal_stream_with_scope: stream pub has 3 chunk(s) but the manifest was "
      "built over 2; the stream moved under the seal \u2014 list it again "
      "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3)");
  EXPECT_EQ(this->dag_rows(), 0);
  EXPECT_EQ(this->stamped("pub"), 0);

  // The late chunk outlives the refused seal, so a new listing finds three chunks and the read
  // returns the text of all of them.
  const fb::ScopedSealOutcome out = this->seal("federation", "pub", std::nullopt);
  EXPECT_EQ(out.chunk_count, 3u);
  EXPECT_EQ(this->read(out.manifest_sha256, out.total_size, "anyone"), this->joined(0, 2));
}

}  // namespace
}  // namespace fenra::store::test
