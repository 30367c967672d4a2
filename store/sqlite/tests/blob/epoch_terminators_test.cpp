// Epoch terminators on a real store: the terminator's seq, nonce and sealed empty body, the
// single-sender and range refusals, a race with a concurrent append settled by re-reading the
// epoch, and epoch keys granted to readers who can open them.

#include <gtest/gtest.h>

#include <string>

#include "fenra/crypto/rng.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/epoch_terminators.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::store::sqlite {
namespace {

namespace at_rest = federation::at_rest;
namespace fb = federation::blob;
using blob_test::refusal_of;

// Each test starts from a store holding one stream key row, for epoch 2 of "s-1", and no chunks.
// The tests keep the raw key beside the row, so they can seal data chunks and check nonces
// themselves.
class EpochTerminatorsTest : public ::testing::Test {
 protected:
  EpochTerminatorsTest() {
    // The key must be filled before it is wrapped below; the wrap in the row and the `key_` used
    // by the tests have to be the same key.
    crypto::fill_random(key_);
    const federation::ContentMasterKey master = blobs().resolve_content_master_key();
    federation::StreamKeyRow row;
    row.stream_id = "s-1";
    row.epoch = 2;
    row.owner_key_id = "me";
    row.cohort_scope = "self";
    row.group_key_id = "me";
    row.self_retention_wrap = at_rest::wrap_dek_for_persist(master, key_);
    // Keeps the row as the insert returned it. It is not refreshed later, so every request built
    // from it describes the epoch before its first chunk.
    row_ = blobs().stream_dek_insert(row);
  }

  SqliteBlobStorage& blobs() { return store_.storage(); }
  fb::TerminatorRequest request() {
    return fb::TerminatorRequest{row_, "self", "me", "s-1", std::nullopt, std::nullopt};
  }
  // A data chunk of the epoch at `counter`, as the stream-keyed append stores it.
  void append_data(std::uint64_t seq, std::uint32_t counter) {
    // The associated data binds the chunk to its stream and seq, so the same `seq` has to be used
    // for sealing and for storing.
    const federation::BlobBytes aad = at_rest::chunk_aad(std::nullopt, "s-1", seq);
    const std::vector<std::uint8_t> plain = {1, 2, 3};
    const fb::SealedStreamChunk sealed =
        fb::seal_stream_chunk(key_, "s-1", 2, counter, false, plain, aad);
    // The slot repeats the counter and the false final flag that went into the seal, 3 is the
    // length of `plain`, and 2 is the fixture's epoch.
    blobs().put_blob_chunk("s-1", seq,
                           federation::blob_body::Inline{
                               at_rest::encode_at_rest_envelope({sealed.nonce, sealed.ciphertext})},
                           3, 2, "self", federation::CryptoTier::InvisibleEncrypted, std::nullopt,
                           "me", std::nullopt, federation::StreamNonceSlot{counter, false});
  }

  blob_test::Store store_;
  std::array<std::uint8_t, 32> key_{};
  federation::StreamKeyRow row_;
};

TEST_F(EpochTerminatorsTest, TerminatorClosesTheEpochAtItsNextCounterAndOpensInItsPlace) {
  append_data(0, 0);
  // The caller's row is stale (no chunk yet): the counter moved, the epoch is read again and the
  // terminator lands at counter 1.
  fb::append_epoch_terminator(blobs(), request());

  // The terminator's seq comes from its epoch, not from the last data seq: 4611686018427387904 + 2
  // here, far from the data chunk at seq 0.
  const std::uint64_t seq = federation::TERMINATOR_SEQ_BASE + 2;
  const auto chunk = blobs().stream_chunk_at("s-1", seq);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->epoch, 2U);
  EXPECT_EQ(chunk->plaintext_size, 0U);
  const auto body = blobs().get_blob(chunk->chunk_sha);
  const auto& bytes = std::get<federation::blob_body::Inline>(*body).bytes;
  // The plaintext is empty, so all 36 bytes are envelope overhead.
  ASSERT_EQ(bytes.size(), 36U);
  const at_rest::AtRestEnvelope envelope = at_rest::parse_at_rest_envelope(bytes);
  // The nonce is derived, not random, so it can be recomputed from the key, stream, epoch, counter
  // 1 and the final flag. Counter 0 went to the data chunk.
  EXPECT_EQ(envelope.nonce, at_rest::stream_nonce(key_, "s-1", 2, 1, true));
  const at_rest::OpenedStreamChunk opened = at_rest::check_stream_nonce(
      key_, "s-1", 2, chunk->chunk_sha, envelope, at_rest::chunk_aad(std::nullopt, "s-1", seq));
  EXPECT_TRUE(opened.plaintext.empty());
  EXPECT_EQ(opened.slot, (federation::StreamNonceSlot{1, true}));

  const federation::StreamKeyRow after = blobs().stream_dek_list("s-1").at(0);
  EXPECT_TRUE(after.terminated);
  EXPECT_TRUE(after.closed);
  // The terminator counts as a chunk: one data chunk plus one terminator.
  EXPECT_EQ(after.chunk_count, 2U);
  // Again: already terminated, nothing more stored; no data chunk is taken after it.
  fb::append_epoch_terminator(blobs(), request());
  // The repeated request still carries the fixture's old row, so the count stays at 2 only because
  // the stored state of the epoch decides.
  EXPECT_EQ(blobs().stream_chunks("s-1").chunks.size(), 2U);
  // Seq 1 is free and counter 2 is the next one, which leaves the closed epoch as the reason for
  // the refusal.
  EXPECT_TRUE(refusal_of([&] { append_data(1, 2); }).detail().starts_with("stream_epoch_closed"));
}

TEST_F(EpochTerminatorsTest, OnlyTheSenderTerminatesAndOnlyWithinTheRange) {
  fb::TerminatorRequest foreign = request();
  // Only the request's owner changes; the row still names "me", and that mismatch is what gets
  // refused.
  foreign.owner_key_id = "someone";
  EXPECT_STREQ(refusal_of([&] { fb::append_epoch_terminator(blobs(), foreign); }).what(),
               "invalid argument: stream s-1 epoch 2 was sealed by another writer; a terminator "
               "is appended only by the stream's single sender (VR 5.3.3.1)");
  fb::TerminatorRequest far = request();
  // The first epoch out of range. Base + epoch would be 2^63, one more than a signed 64-bit SQLite
  // integer can hold, while base - 1 would still fit.
  far.row.epoch = federation::TERMINATOR_SEQ_BASE;
  EXPECT_STREQ(refusal_of([&] { fb::append_epoch_terminator(blobs(), far); }).what(),
               "invalid argument: stream epoch 4611686018427387904 is past the terminator range "
               "(FenraPersist#969)");
  // A row under another content master's wrap does not resolve.
  fb::TerminatorRequest unwrappable = request();
  // Wraps the right key under the wrong master, here the epoch key itself, so AES-GCM
  // authentication fails on unwrapping.
  unwrappable.row.self_retention_wrap = at_rest::wrap_dek_for_persist(key_, key_);
  EXPECT_TRUE(std::string(refusal_of([&] { fb::append_epoch_terminator(blobs(), unwrappable); })
                              .what())
                  .starts_with("backend: at-rest crypto: aes-gcm unwrap dek: "));
  // No data was appended in this test, so an empty list shows that none of the three refusals left
  // a terminator behind.
  EXPECT_TRUE(blobs().stream_chunks("s-1").chunks.empty());
}

TEST_F(EpochTerminatorsTest, GrantsWrapTheKeyOnceForEachNewReader) {
  // Both readers are given the store's own public keys, so the test can open a grant with the
  // private halves the same store holds.
  const federation::ContentKemPublicKeys me = blobs().load_or_init_content_kem_identity();
  const std::vector<fb::StreamKeyRecipient> recipients = {
      {"reader-1", me.content_x25519_pubkey_b64, me.content_ml_kem_768_pubkey_b64},
      {"reader-2", me.content_x25519_pubkey_b64, me.content_ml_kem_768_pubkey_b64}};
  // The last argument names readers to skip: reader-2 is in it, so one grant is written and the
  // call returns 1.
  EXPECT_EQ(fb::grant_epoch_key(blobs(), row_, key_, recipients, {"reader-2"}), 1U);
  EXPECT_EQ(fb::grant_epoch_key(blobs(), row_, key_, recipients, {"reader-1", "reader-2"}), 0U);
  const auto grants = blobs().stream_dek_grants("s-1", 2, "me");
  ASSERT_EQ(grants.size(), 1U);
  EXPECT_EQ(grants[0].recipient_key_id, "reader-1");
  federation::ContentKemPrivateHalves halves = blobs().load_content_kem_private_halves();
  const at_rest::Dek opened = at_rest::unwrap_key_grant_v2(halves, grants[0].wrapped_dek);
  // Opening the grant must give back the epoch key itself, not merely decrypt without error.
  EXPECT_TRUE(std::equal(key_.begin(), key_.end(), opened.bytes().begin()));
  // A recipient whose keys do not decode stores nothing of the call.
  const std::vector<fb::StreamKeyRecipient> broken = {
      {"reader-3", me.content_x25519_pubkey_b64, me.content_ml_kem_768_pubkey_b64},
      {"reader-4", "not base64!", me.content_ml_kem_768_pubkey_b64}};
  // The valid reader-3 comes first on purpose: if grants were stored one by one, its grant would
  // already be written when reader-4 fails to decode.
  EXPECT_EQ(refusal_of([&] { fb::grant_epoch_key(blobs(), row_, key_, broken, {}); }).kind(),
            federation::BlobError::Kind::Backend);
  // Still just reader-1's grant from the first call.
  EXPECT_EQ(blobs().stream_dek_grants("s-1", 2, "me").size(), 1U);
}

}  // namespace
}  // namespace fenra::store::sqlite
