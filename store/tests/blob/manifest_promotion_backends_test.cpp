// The promotion of an adopted sealed manifest into a chunk DAG, on SQLite and PostgreSQL alike.
// Each case seals a stream here, then turns its manifest back into what an adopter holds before
// promotion (an inline row, the stream's chunk rows unstamped) and damages one thing: a chunk
// row, a chunk's stored envelope, a page's relation row, or the row itself just before the
// promotion unit runs. Every refusal leaves the manifest adopted and the stream unstamped.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "fenra/store/common/blob/manifest_promotion.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "fenra/federation/generated/forwarding_blob_storage.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace sr = federation::sealed_read;
using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using federation::CryptoTier;
using federation::StreamChunk;
using store::blob::PromotionReport;

// The at-rest envelope's magic comes before its 12-byte nonce.
constexpr std::size_t kNonceAt = 8;

std::string hex(const BlobHash& sha) { return base::hex_encode(sha); }

// Runs `disturb` just before the promotion unit, as another writer slipped in between the
// checks and the unit would.
class DisturbedBeforeTheUnit final : public federation::ForwardingBlobStorage {
 public:
  DisturbedBeforeTheUnit(const federation::BlobStorage& inner, std::function<void()> disturb)
      : ForwardingBlobStorage(inner), disturb_(std::move(disturb)) {}
  // Only this call is overridden; the other storage calls go straight to the inner store, so the
  // checks made before the unit still see the undamaged row. The method is const as the base
  // declares it, and the disturbance can still change the database because it works through what
  // its callable captured.
  federation::ManifestPromotion promote_adopted_manifest(
      const BlobHash& sha256, std::string_view stream_id,
      std::uint64_t expected_chunk_count) const override {
    // The disturbance must come first: run after the inner call, it would find the unit already
    // finished and prove nothing about what the unit rereads.
    disturb_();
    return inner().promote_adopted_manifest(sha256, stream_id, expected_chunk_count);
  }

 private:
  std::function<void()> disturb_;
};

// The fixture builds an adopted manifest, damages it by raw SQL or by rewriting stored bytes, and
// then promotes it or expects a refusal. Its base depends on the template parameter, so inherited
// members have to be reached through this->.
template <typename Store>
class AdoptedManifestPromotion : public StreamSealOnBackends<Store> {
 protected:
  // Seals `count` chunks of `stream` and leaves its manifest adopted, not promoted.
  BlobHash adopted(const std::string& scope, const std::string& stream, std::uint64_t count,
                   const std::string& key_id) {
    // The rows appended here have seq 0 to count - 1. Sealing a stream-keyed stream leaves one
    // more row, the terminator at seq count, so three appended chunks become four rows there and
    // stay three in a community stream.
    for (std::uint64_t seq = 0; seq < count; ++seq) this->append(scope, stream, seq, key_id);
    const BlobHash dag = this->seal(scope, stream, key_id).manifest_sha256;
    // Only the kind is rewritten. The row keeps its address and its sealed bytes, which is why the
    // manifest can still be opened afterwards.
    this->store_.exec("UPDATE " + this->t("federation_blobs") +
                      " SET storage_kind = 'inline' WHERE sha256 = " + lit(dag));
    // The stamp is cleared on each row of the stream, the terminator's included, so that stamped()
    // starts from 0 and a later count shows just what the promotion wrote.
    this->store_.exec("UPDATE " + this->t("federation_stream_chunks") +
                      " SET sealed_at = NULL WHERE stream_id = '" + stream + "'");
    return dag;
  }
  PromotionReport promote(const BlobHash& dag) const {
    return store::blob::promote_adopted_manifest_to_dag(*this->sealed_, dag, kViewer,
                                                        std::nullopt);
  }
  // The promotion over `blobs` in place of the store itself.
  PromotionReport promote_over(const federation::BlobStorage& blobs, const BlobHash& dag) const {
    // The cascade is built over the same `blobs` as the store below, so what the viewer's key
    // lookup reads also passes through the wrapper. Both are locals and last until the promotion
    // has returned.
    const federation::at_rest::StoreViewerCascade cascade(blobs, this->dir(), this->audience_);
    const sr::SealedStore sealed{blobs, this->dir(), this->audience_, cascade};
    return store::blob::promote_adopted_manifest_to_dag(sealed, dag, kViewer, std::nullopt);
  }
  // The head is dereferenced without a check, so the manifest's row must still exist. A case that
  // deletes that row cannot use this helper, nor expect_untouched, which calls it.
  std::string kind_of(const BlobHash& dag) const {
    return this->blobs().blob_head(dag)->storage_kind;
  }
  // Callers use the position in this list as the seq: entry 1 is expected to be chunk seq 1, and
  // entry 3 of a three-chunk stream-keyed stream its terminator.
  std::vector<StreamChunk> chunks(const std::string& stream) const {
    return this->blobs().stream_chunks(stream).chunks;
  }
  sr::SealedManifest opened(const BlobHash& dag) const {
    return sr::open_sealed_manifest(*this->sealed_, dag, kViewer, std::nullopt);
  }
  // The value goes through hex because each backend supplies its own way of writing a byte literal
  // from it.
  static std::string lit(std::span<const std::uint8_t> bytes) {
    return Store::bytes_literal(base::hex_encode(bytes));
  }
  // This works for inline rows only: std::get throws when the body is another alternative. It also
  // reads through get_blob and so adds to what chunk_reads sums; the tests that compare those sums
  // do not call it.
  BlobBytes stored(const BlobHash& sha) const {
    return std::get<federation::blob_body::Inline>(*this->blobs().get_blob(sha)).bytes;
  }
  // The address is left as it is while the bytes change, so after a damaging write the row no
  // longer holds what its sha256 was computed from. Writing the kept original bytes back undoes
  // that.
  void restore(const BlobHash& sha, const BlobBytes& bytes) {
    this->store_.exec("UPDATE " + this->t("federation_blobs") + " SET bytes_inline = " +
                      lit(bytes) + " WHERE sha256 = " + lit(sha));
  }
  // Rewrites one byte of the nonce of the chunk's stored envelope.
  void set_nonce_byte(const BlobHash& chunk, std::size_t at, std::uint8_t value) {
    // `at` counts within the 12-byte nonce, so it must be 0 to 11. Byte 11 is the flag and byte 10
    // the lowest byte of the counter: at = 10 lands on envelope byte 18, at = 11 on byte 19, the
    // last of the 20-byte header.
    BlobBytes bytes = stored(chunk);
    bytes[kNonceAt + at] = value;
    restore(chunk, bytes);
  }
  // How often the stream's chunk rows were read through get_blob.
  std::int64_t chunk_reads(const std::string& stream) {
    // SUM over no rows is NULL, which COALESCE turns into 0. The cast fixes the result type, since
    // PostgreSQL widens the sum of a bigint column to numeric.
    return this->store_.count("SELECT CAST(COALESCE(SUM(access_count), 0) AS BIGINT) FROM " +
                              Store::access_stamps() + " WHERE sha256 IN (SELECT chunk_sha FROM " +
                              this->t("federation_stream_chunks") + " WHERE stream_id = '" +
                              stream + "')");
  }
  // Both halves are needed: a promotion that failed midway could have changed the manifest's kind
  // without stamping the chunks, or the reverse.
  void expect_untouched(const BlobHash& dag, const std::string& stream) {
    EXPECT_EQ(kind_of(dag), "inline");
    EXPECT_EQ(this->stamped(stream), 0);
  }

  static constexpr std::string_view kViewer = "amy-phone";
};

TYPED_TEST_SUITE(AdoptedManifestPromotion, BlobBackends);

TYPED_TEST(AdoptedManifestPromotion, AStreamKeyedManifestIsPromotedOnceAndThenReadsAsTheFile) {
  // Each chunk carries 24 plaintext bytes, so three make the 72 reported below. The terminator
  // counts as a fourth chunk but adds no plaintext.
  const BlobHash dag = this->adopted("self", "diary", 3, "amy");
  // This guards the premise: if the "self" scope stopped producing a stream-keyed manifest, the
  // nonce checks below would not be exercised.
  ASSERT_EQ(this->opened(dag).manifest.v, 4u);
  const std::int64_t reads = this->chunk_reads("diary");

  // The three chunks and the epoch's terminator.
  EXPECT_EQ(this->promote(dag), (PromotionReport{hex(dag), true, 4, 72}));
  EXPECT_GT(this->chunk_reads("diary"), reads);  // each chunk's nonce was read
  EXPECT_EQ(this->kind_of(dag), "chunk_dag");
  // The terminator's row is stamped along with the three data chunks.
  EXPECT_EQ(this->stamped("diary"), 4);
  EXPECT_EQ(this->read(dag, 72, "amy-phone"), this->joined(0, 2));

  // Done once: a second call answers from the opened manifest and reads no chunk.
  const std::int64_t after = this->chunk_reads("diary");
  // The repeat reports the same chunk count and size; only the flag differs, telling the caller
  // that this call changed nothing.
  EXPECT_EQ(this->promote(dag), (PromotionReport{hex(dag), false, 4, 72}));
  EXPECT_EQ(this->chunk_reads("diary"), after);
}

TYPED_TEST(AdoptedManifestPromotion, APerChunkKeyedManifestIsPromotedWithoutReadingAChunk) {
  // In a community stream each chunk has its own key, so there is no run of counters to verify and
  // no terminator: three rows, and three in the report.
  const BlobHash dag = this->adopted("community", "talk", 3, "c1");
  ASSERT_EQ(this->opened(dag).manifest.v, 2u);
  const std::int64_t reads = this->chunk_reads("talk");
  EXPECT_EQ(this->promote(dag), (PromotionReport{hex(dag), true, 3, 72}));
  // An equal count shows that the chunk rows were checked from their recorded columns alone,
  // without fetching a body.
  EXPECT_EQ(this->chunk_reads("talk"), reads);
  EXPECT_EQ(this->kind_of(dag), "chunk_dag");
  EXPECT_EQ(this->stamped("talk"), 3);
}

TYPED_TEST(AdoptedManifestPromotion, AChunkNotHeldOrNotInItsPlaceIsRefusedNamingIt) {
  using Chunks = std::vector<StreamChunk>;
  // The lambdas below capture these two names by reference, so they must outlive the case list.
  const std::string chunks_table = this->t("federation_stream_chunks");
  const std::string blobs_table = this->t("federation_blobs");
  // Each damages the stream's chunks (seq 3 is the epoch's terminator) and answers the refusal.
  struct Case {
    const char* name;
    // The arguments are the stream's name, the manifest's address and the chunk rows as read
    // before the damage. The returned text is compared whole, so a change of wording in the store
    // has to be matched here.
    std::function<std::string(const std::string&, const BlobHash&, const Chunks&)> damage;
  };
  const std::vector<Case> cases{
      {"a chunk whose row is gone",
       [&](const std::string& s, const BlobHash&, const Chunks& c) {
         // The address comes from the list read earlier, so it can still be named in the message
         // once the blob is deleted.
         EXPECT_TRUE(this->blobs().delete_blob(c[1].chunk_sha));
         return "invalid argument: chunk seq 1 (" + hex(c[1].chunk_sha) + ") of stream " + s +
                " is not held: fetch it by that sha and adopt it at (stream_id, seq) with "
                "plaintext_size 24 before promoting (adopt_sealed_chunk)";
       }},
      {"another plaintext size",
       [&](const std::string& s, const BlobHash&, const Chunks&) {
         this->store_.exec("UPDATE " + chunks_table + " SET plaintext_size_bytes = 7 WHERE "
                           "stream_id = '" + s + "' AND seq = 1");
         return "invalid argument: chunk seq 1 of stream " + s +
                " was adopted with plaintext_size 7 but the manifest says 24";
       }},
      {"another tier",
       [&](const std::string& s, const BlobHash&, const Chunks& c) {
         this->store_.exec("UPDATE " + blobs_table + " SET crypto_tier = 'community_dek' WHERE "
                           "sha256 = " + this->lit(c[1].chunk_sha));
         return "invalid argument: chunk seq 1 of stream " + s +
                " is recorded at tier community_dek but the manifest is at invisible_encrypted";
       }},
      {"another epoch",
       [&](const std::string& s, const BlobHash&, const Chunks& c) {
         // The list was read before this update, so its epoch is still the manifest's: the message
         // must show that value plus 9 as the adopted one and the value itself as the manifest's.
         this->store_.exec("UPDATE " + chunks_table + " SET epoch = epoch + 9 WHERE stream_id = '" +
                           s + "' AND seq = 1");
         return "invalid argument: chunk seq 1 of stream " + s + " was adopted at epoch " +
                std::to_string(c[1].epoch + 9) + " but the manifest says " +
                std::to_string(c[1].epoch) + ": adopt it at the manifest's epoch";
       }},
      {"a flag byte that is no STREAM nonce's",
       [&](const std::string&, const BlobHash& dag, const Chunks& c) {
         // A STREAM nonce ends in 0 for an ordinary chunk or 1 for the last one, so 2 fits
         // neither.
         this->set_nonce_byte(c[1].chunk_sha, 11, 2);
         return "invalid argument: chunk " + hex(c[1].chunk_sha) + " of stream-keyed manifest " +
                hex(dag) + " carries no STREAM nonce";
       }},
      {"a counter out of its epoch's run",
       [&](const std::string&, const BlobHash& dag, const Chunks& c) {
         // Seq 0 used counter 0, so seq 1 must carry 1. Writing 5 into the lowest counter byte
         // makes it the first chunk out of step.
         this->set_nonce_byte(c[1].chunk_sha, 10, 5);
         return "invalid argument: backend: chunk_dag " + hex(dag) + " chunk seq 1 (epoch " +
                std::to_string(c[1].epoch) +
                "): carries counter 5 where its epoch's next is 1 \u2014 a chunk was dropped, "
                "duplicated or moved (VR 5.3.3.1; FenraPersist#969)";
       }},
      {"an epoch without its last chunk",
       [&](const std::string&, const BlobHash& dag, const Chunks& c) {
         // Entry 3 is the terminator. Its counter stays right and only its last-chunk flag is
         // cleared, so the run passes and the missing end is what gets refused.
         this->set_nonce_byte(c[3].chunk_sha, 11, 0);
         return "invalid argument: backend: chunk_dag " + hex(dag) + " epoch " +
                std::to_string(c[3].epoch) +
                " carries no last chunk: the DAG is truncated (VR 5.3.3.1; FenraPersist#969)";
       }},
      {"stored bytes that are no envelope",
       [&](const std::string&, const BlobHash&, const Chunks& c) {
         // Five bytes cannot hold the 20-byte header, 8 before the nonce and 12 of nonce, so
         // decoding fails before any nonce is looked at.
         this->restore(c[1].chunk_sha, BlobBytes{'s', 'h', 'o', 'r', 't'});
         return "backend: chunk " + hex(c[1].chunk_sha) +
                " is not an at-rest envelope (at-rest envelope decode: body is 5 bytes, shorter "
                "than the 20-byte envelope header)";
       }},
      {"one chunk row more than the manifest names",
       [&](const std::string& s, const BlobHash& dag, const Chunks& c) {
         // Seq 9 lies beyond the manifest's 0 to 3, so the four named chunks stay in place and
         // only the row count is wrong.
         this->blobs().put_blob_chunk(s, 9, federation::blob_body::Inline{this->stored(c[0].chunk_sha)},
                                      24, c[0].epoch, "self", CryptoTier::InvisibleEncrypted,
                                      "amy", this->writer(), std::nullopt, std::nullopt);
         return "invalid argument: blob " + hex(dag) + ": stream " + s +
                " holds 5 chunk row(s) but the manifest names 4; adopt every chunk at "
                "(stream_id, seq) first";
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A stream for each case keeps one case's damage from reaching the next.
    const std::string stream = "s" + std::to_string(i);
    const BlobHash dag = this->adopted("self", stream, 3, "amy");
    const std::vector<StreamChunk> before = this->chunks(stream);
    // The damage functions index up to entry 3, so a shorter list has to stop the test here.
    ASSERT_EQ(before.size(), 4u);
    const std::string expected = cases[i].damage(stream, dag, before);
    EXPECT_EQ(std::string(blob_refusal([&] { this->promote(dag); }).what()), expected);
    this->expect_untouched(dag, stream);
  }
}

TYPED_TEST(AdoptedManifestPromotion, TheUnitRereadsTheRowAndTheStreamUnderItsLock) {
  const std::string blobs_table = this->t("federation_blobs");
  // Each changes the manifest's row just before the unit; an empty answer: promoted false.
  struct Case {
    const char* name;
    // Unlike the damage in the other tests, this runs in the middle of a promotion, after the
    // outer checks have passed on an intact row.
    std::function<std::string(const BlobHash&)> disturb;
  };
  const std::vector<Case> cases{
      {"the row deleted",
       [&](const BlobHash& dag) {
         EXPECT_TRUE(this->blobs().delete_blob(dag));
         return "blob " + hex(dag) + " is not held by this substrate";
       }},
      {"the row recorded at the plaintext tier",
       [&](const BlobHash& dag) {
         this->store_.exec("UPDATE " + blobs_table +
                           " SET crypto_tier = 'plaintext' WHERE sha256 = " + this->lit(dag));
         return "invalid argument: blob " + hex(dag) +
                " is recorded at the plaintext tier: a plaintext DAG is stored through "
                "put_blob_chunks, never promoted";
       }},
      {"the row turned into an external one",
       [&](const BlobHash& dag) {
         // The three columns change together so that the row reads as a complete external one,
         // with a reference and no inline bytes.
         this->store_.exec("UPDATE " + blobs_table +
                           " SET storage_kind = 'external_url', bytes_inline = NULL, "
                           "external_ref = 'https://holder.test/m' WHERE sha256 = " +
                           this->lit(dag));
         return "invalid argument: blob " + hex(dag) +
                " is a external_url row: only an adopted inline envelope is promoted";
       }},
      {"another promotion finished first",
       [&](const BlobHash& dag) {
         // The unit treats a row that is already a chunk DAG as finished work, not as an error.
         // Only the kind is set here, so the stream's stamps stay empty.
         this->store_.exec("UPDATE " + blobs_table +
                           " SET storage_kind = 'chunk_dag' WHERE sha256 = " + this->lit(dag));
         return std::string();
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string stream = "u" + std::to_string(i);
    const BlobHash dag = this->adopted("community", stream, 2, "c1");
    // The text is filled in while the promotion runs, so it must be declared before the wrapper
    // that captures it and compared only after the call.
    std::string expected;
    const DisturbedBeforeTheUnit disturbed(this->blobs(),
                                           [&] { expected = cases[i].disturb(dag); });
    // The last case is the one that succeeds. A new refusal has to be added before it in the list,
    // or it would be judged by the wrong branch.
    if (i + 1 < cases.size()) {
      const BlobError refused = blob_refusal([&] { this->promote_over(disturbed, dag); });
      EXPECT_EQ(std::string(refused.what()), expected);
    } else {
      EXPECT_EQ(this->promote_over(disturbed, dag), (PromotionReport{hex(dag), false, 2, 48}));
      EXPECT_EQ(expected, "");
    }
    // Only the stamps are checked, because the disturbance itself has deleted or altered the
    // manifest's row.
    EXPECT_EQ(this->stamped(stream), 0);
  }
}

TYPED_TEST(AdoptedManifestPromotion, APagedRootNeedsEveryPageRecordedAtItsIndex) {
  const std::string children = this->t("federation_manifest_children");
  // Long enough that the chunk list takes pages under the store's inline cap.
  constexpr std::uint64_t kChunks = 45;
  struct Case {
    const char* name;
    std::function<std::string(const BlobHash&, const std::vector<BlobHash>&)> damage;
  };
  const std::vector<Case> cases{
      {"a page never related to its root",
       [&](const BlobHash& root, const std::vector<BlobHash>& pages) {
         // The page's blob stays in the store and only its relation to the root is removed, so the
         // refusal shows that being held means being recorded as this root's child.
         this->store_.exec("DELETE FROM " + children + " WHERE root_sha256 = " +
                           this->lit(root) + " AND child_index = 1");
         return "invalid argument: child 1 (" + hex(pages[1]) + ") of manifest " + hex(root) +
                " is not held: fetch it by that sha and adopt it with "
                "adopt_sealed_manifest_child before promoting";
       }},
      {"a page related under another index",
       [&](const BlobHash& root, const std::vector<BlobHash>& pages) {
         // The page is still related to the root, but index 0 no longer finds it: a relation
         // counts only at the position the manifest gives the page.
         this->store_.exec("UPDATE " + children + " SET child_index = 7 WHERE root_sha256 = " +
                           this->lit(root) + " AND child_index = 0");
         return "invalid argument: child 0 (" + hex(pages[0]) + ") of manifest " + hex(root) +
                " is not held: fetch it by that sha and adopt it with "
                "adopt_sealed_manifest_child before promoting";
       }},
      {"a recorded address that is not 32 bytes",
       [&](const BlobHash& root, const std::vector<BlobHash>&) {
         this->store_.exec("UPDATE " + children + " SET child_sha256 = " +
                           this->lit(BlobBytes(31, 0xab)) + " WHERE root_sha256 = " +
                           this->lit(root) + " AND child_index = 1");
         return std::string("backend: stream-sth root_hash column expected 32 bytes, got 31");
       }},
      {"a negative index in a damaged database",
       [&](const BlobHash& root, const std::vector<BlobHash>&) {
         const std::string move = "UPDATE " + children + " SET child_index = -1 WHERE "
                                  "root_sha256 = " + this->lit(root) + " AND child_index = 1";
         // The schema forbids negative indexes, so the check has to be put aside first. PostgreSQL
         // drops the constraint, which nothing here adds back; SQLite suspends its checks for the
         // one update and then restores them.
         if constexpr (TypeParam::kNeedsServer) {
           this->store_.exec("ALTER TABLE " + children + " DROP CONSTRAINT "
                             "federation_manifest_children_index_non_negative; " + move);
         } else {
           this->store_.exec("PRAGMA ignore_check_constraints = ON; " + move +
                             "; PRAGMA ignore_check_constraints = OFF");
         }
         return std::string("backend: negative child_index");
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string stream = "p" + std::to_string(i);
    const BlobHash root = this->adopted("community", stream, kChunks, "c1");
    const federation::blob::ParsedManifest manifest = this->opened(root).manifest;
    ASSERT_TRUE(manifest.is_root());
    // The cases name pages 0 and 1, so the root needs at least two.
    ASSERT_GE(manifest.children.size(), 2u);
    std::vector<BlobHash> pages;
    // The order of the manifest is kept, so a position in `pages` is the child index the messages
    // name.
    for (const auto& child : manifest.children) pages.push_back(child.sha256);
    const std::string expected = cases[i].damage(root, pages);
    EXPECT_EQ(std::string(blob_refusal([&] { this->promote(root); }).what()), expected);
    this->expect_untouched(root, stream);
  }

  // An undamaged root of the same size is the counterpart to the refusals: 45 chunks of 24 bytes
  // give 1080, with no terminator in a community stream.
  const BlobHash whole = this->adopted("community", "whole", kChunks, "c1");
  EXPECT_EQ(this->promote(whole), (PromotionReport{hex(whole), true, kChunks, kChunks * 24}));
  EXPECT_EQ(this->stamped("whole"), static_cast<std::int64_t>(kChunks));
}

TYPED_TEST(AdoptedManifestPromotion, StreamKeyedPagesAreCheckedInOrderAsOneDag) {
  constexpr std::uint64_t kChunks = 45;
  const BlobHash root = this->adopted("self", "diary", kChunks, "amy");
  const federation::blob::ParsedManifest manifest = this->opened(root).manifest;
  ASSERT_TRUE(manifest.is_root());
  ASSERT_GE(manifest.children.size(), 2u);

  // A chunk on a later page out of its place is refused naming the root.
  const std::vector<StreamChunk> rows = this->chunks("diary");
  const StreamChunk& late = rows[40];
  // The original bytes are saved before the nonce is touched, so that the same chunk can be
  // repaired below.
  const BlobBytes kept = this->stored(late.chunk_sha);
  // Seq 40 should carry counter 40, so the count runs on across pages and does not restart at each
  // one. Writing 7 breaks it there.
  this->set_nonce_byte(late.chunk_sha, 10, 7);
  EXPECT_EQ(std::string(blob_refusal([&] { this->promote(root); }).what()),
            "invalid argument: backend: chunk_dag " + hex(root) + " chunk seq 40 (epoch " +
                std::to_string(late.epoch) +
                "): carries counter 7 where its epoch's next is 40 \u2014 a chunk was dropped, "
                "duplicated or moved (VR 5.3.3.1; FenraPersist#969)");
  this->expect_untouched(root, "diary");

  // Put back, the pages' chunks run on from one page to the next: the root is promoted.
  this->restore(late.chunk_sha, kept);
  // The earlier refusal left nothing behind that blocks a retry. The report counts 46 chunks, the
  // 45 and the terminator, and 1080 plaintext bytes.
  EXPECT_EQ(this->promote(root), (PromotionReport{hex(root), true, kChunks + 1, kChunks * 24}));
  EXPECT_EQ(this->stamped("diary"), static_cast<std::int64_t>(kChunks + 1));
  EXPECT_EQ(this->read(root, kChunks * 24, "amy-phone"), this->joined(0, kChunks - 1));
}

}  // namespace
}  // namespace fenra::store::test
