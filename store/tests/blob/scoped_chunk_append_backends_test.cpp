// The scoped chunk append on SQLite and PostgreSQL alike, over each store's own directory: a
// commons chunk is stored unsealed and refuses associated data; a community chunk is sealed
// under the community's current epoch key and bound to it; a self stream that already holds
// chunks but no stream key stays per-chunk keyed, while a new one becomes stream-keyed; a self
// chunk without its owner key id is refused before the stream is read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "federation/tests/blob/test_signer.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob/scoped_append.hpp"
#include "fenra/federation/community_dek/read.hpp"
#include "store/tests/community_member_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace at_rest = federation::at_rest;
namespace fb = federation::blob;

// Copies a key's bytes into a plain vector, so that two unwrapped keys can be compared with
// EXPECT_EQ and printed when they differ.
std::vector<std::uint8_t> raw(const at_rest::Dek& key) {
  return {key.bytes().begin(), key.bytes().end()};
}

// Each test runs once per store type in BlobBackends. The community "c1", the person "amy" and the
// device "amy-phone" that the tests name are not created here, so they have to come from the base
// fixture's SetUp.
template <typename Store>
class ScopedChunkAppendOnBackends : public CommunityMemberOnBackends<Store> {
 protected:
  void SetUp() override {
    CommunityMemberOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one would
    // carry on and dereference a directory that may not have been opened.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    const federation::FederationDirectory& dir = *this->store_.directory;
    records::KeyRecord node =
        admissible(federation::blob_test::key_id_of(*signer_), "substrate_persist");
    // The record must carry the signer's real public key before it is put, so that the directory
    // entry under this key id matches the key that signs the appends.
    node.pubkey_ed25519_base64 = base::base64_encode(signer_->public_key());
    put(dir, node);
  }

  // Builds a chunk without associated data; a test that wants some sets aad afterwards. The epoch
  // label is fixed at 5 so that it can't be mistaken for the community key epoch, which starts at
  // 0.
  fb::ScopedChunk chunk(std::string scope, std::string stream, std::uint64_t seq,
                        std::optional<std::string> key_id) const {
    fb::ScopedChunk c;
    c.cohort_scope = std::move(scope);
    c.stream_id = std::move(stream);
    c.seq = seq;
    // The body differs by position: seq 3 gives the two bytes "p3". Keep seq within 0 to 9, since
    // larger values run past the digits.
    c.plaintext = {'p', std::uint8_t('0' + seq)};
    c.epoch = 5;
    c.community_key_id = std::move(key_id);
    return c;
  }
  // Signs with the fixture's one signer, which is why writer() is the minter and stream owner the
  // tests expect.
  fb::ScopedChunkOutcome append(const fb::ScopedChunk& c) const {
    return fb::put_blob_chunk_scoped(this->blobs(), *this->store_.directory, *signer_, c);
  }
  // Only for a blob known to be stored inline: the lookup result is dereferenced unchecked, and
  // std::get throws for another kind of body.
  federation::BlobBytes body(const federation::BlobHash& sha) const {
    return std::get<federation::blob_body::Inline>(*this->blobs().get_blob(sha)).bytes;
  }
  std::string writer() const { return federation::blob_test::key_id_of(*signer_); }

  std::shared_ptr<const records::LocalSigner> signer_ =
      federation::blob_test::make_signer("chunks", 4);
};

TYPED_TEST_SUITE(ScopedChunkAppendOnBackends, BlobBackends);

TYPED_TEST(ScopedChunkAppendOnBackends, CommonsChunkIsStoredUnsealedAndRefusesAssociatedData) {
  fb::ScopedChunk bound = this->chunk("federation", "pub", 0, std::nullopt);
  bound.aad = federation::BlobBytes{};  // present though empty
  try {
    this->append(bound);
    // FAIL returns from the test, so the checks after the try block run only when the append was
    // refused.
    FAIL() << "stored";
  } catch (const federation::BlobError& error) {
    // The text names the blob by the hash of its plaintext, the same address the successful append
    // below answers with.
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: blob " + base::hex_encode(crypto::sha256(bound.plaintext)) +
                  " is at the plaintext tier; associated data has nothing to bind to \u2014 a "
                  "plaintext row is not sealed");
  }
  // The refusal left the slot empty, so the same stream and seq can be used again for the append
  // that succeeds.
  EXPECT_FALSE(this->blobs().stream_chunk_at("pub", 0));

  const fb::ScopedChunkOutcome out = this->append(this->chunk("federation", "pub", 0, std::nullopt));
  EXPECT_EQ(out.tier, federation::CryptoTier::Plaintext);
  EXPECT_EQ(out.chunk_sha256, crypto::sha256(this->chunk("federation", "pub", 0, {}).plaintext));
  EXPECT_EQ(this->body(out.chunk_sha256), (federation::BlobBytes{'p', '0'}));
  // No key was involved, so there is no key epoch, no grant axis and nobody granted.
  EXPECT_FALSE(out.epoch);
  EXPECT_FALSE(out.axis);
  EXPECT_TRUE(out.report.granted.empty());
  EXPECT_EQ(this->blobs().stream_chunk_at("pub", 0)->epoch, 5u);  // the label, as given
}

TYPED_TEST(ScopedChunkAppendOnBackends, CommunityChunkIsSealedUnderTheCurrentEpochAndBoundToIt) {
  fb::ScopedChunk c = this->chunk("community", "talk", 3, "c1");
  c.aad = federation::BlobBytes{'x'};
  const fb::ScopedChunkOutcome out = this->append(c);

  EXPECT_EQ(out.tier, federation::CryptoTier::CommunityDek);
  // This is the epoch of the community key, 0 for the first one minted, and not the chunk's label
  // 5.
  EXPECT_EQ(out.epoch, 0u);
  EXPECT_EQ(out.report.granted, std::vector<std::string>{"amy-phone"});
  ASSERT_TRUE(out.axis);  // the epoch was minted and granted by this append
  EXPECT_EQ(std::get<federation::key_grants::key_grant_axis::Epoch>(*out.axis),
            (federation::key_grants::key_grant_axis::Epoch{"c1", this->writer(), 0}));
  // The binding is stored against the chunk's hash, which lets the key be resolved below from just
  // that hash and the recipient.
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(out.chunk_sha256),
            (federation::BlobEpochBinding{"c1", this->writer(), 0}));
  const federation::StreamChunk row = *this->blobs().stream_chunk_at("talk", 3);
  EXPECT_EQ(row.epoch, 5u);  // the producer's label, not the key epoch
  EXPECT_EQ(row.crypto_tier, federation::CryptoTier::CommunityDek);

  // The phone opens it under the chunk's associated data (caller's bytes, stream and seq).
  const federation::BlobBytes sealed = this->body(out.chunk_sha256);
  // Sealing adds a fixed 36 bytes, so this two-byte plaintext is stored as 38.
  EXPECT_EQ(sealed.size(), c.plaintext.size() + 36);
  const at_rest::Dek dek =
      federation::community_dek::resolve_blob_community_dek(this->blobs(), out.chunk_sha256,
                                                            "amy-phone");
  // The associated data isn't taken from the stored row but rebuilt here. GCM authenticates it, so
  // another stream id, seq or caller value would make the open fail.
  const federation::BlobBytes aad = at_rest::chunk_aad(at_rest::ByteView(*c.aad), "talk", 3);
  EXPECT_EQ(at_rest::aes_gcm_open(dek.bytes(), at_rest::ByteView(aad),
                                  at_rest::parse_at_rest_envelope(sealed)),
            c.plaintext);
}

TYPED_TEST(ScopedChunkAppendOnBackends, SelfStreamKeepsTheKeyModeItStartedIn) {
  // A new stream becomes stream-keyed: its first chunk mints the label's epoch.
  const fb::ScopedChunkOutcome keyed = this->append(this->chunk("self", "fresh", 0, "amy"));
  EXPECT_EQ(keyed.tier, federation::CryptoTier::InvisibleEncrypted);
  const std::vector<federation::StreamKeyRow> rows = this->blobs().stream_dek_list("fresh");
  ASSERT_EQ(rows.size(), 1u);
  // Unlike the community key above, a stream key takes its epoch from the chunk's label.
  EXPECT_EQ(rows[0].epoch, 5u);
  // The owner is the node that wrote the chunk, not "amy", the key id passed with it.
  EXPECT_EQ(rows[0].owner_key_id, this->writer());
  ASSERT_TRUE(keyed.axis);
  EXPECT_TRUE(
      std::holds_alternative<federation::key_grants::key_grant_axis::Stream>(*keyed.axis));

  // A stream holding a chunk but no stream key stays per-chunk keyed.
  std::array<std::uint8_t, 32> other{};
  // An arbitrary key: this older chunk is only there to occupy the stream and is never opened.
  other.fill(3);
  const federation::BlobBytes three{'o', 'l', 'd'};
  // Written straight to the storage, because the scoped append would mint a stream key for a new
  // stream. The 3 is the plaintext size and the 0 the epoch.
  this->blobs().put_blob_chunk("old", 0,
                               federation::blob_body::Inline{at_rest::encode_at_rest_envelope(
                                   at_rest::aes_gcm_seal(other, std::nullopt, three))},
                               3, 0,
                               "self", federation::CryptoTier::InvisibleEncrypted, "amy",
                               this->writer(), std::nullopt, std::nullopt);
  const fb::ScopedChunkOutcome per_chunk = this->append(this->chunk("self", "old", 1, "amy"));
  EXPECT_TRUE(this->blobs().stream_dek_list("old").empty());
  ASSERT_TRUE(per_chunk.axis);
  // The grant axis is now the single chunk, named by its hash, scope and owner key id, where the
  // fresh stream above had a stream axis.
  EXPECT_EQ(std::get<federation::key_grants::key_grant_axis::Content>(*per_chunk.axis),
            (federation::key_grants::key_grant_axis::Content{
                base::hex_encode(per_chunk.chunk_sha256), "self", "amy"}));
  EXPECT_EQ(per_chunk.report.granted, std::vector<std::string>{"amy-phone"});
  // The chunk's own key reaches the phone and this node's retention copy alike.
  const std::optional<federation::WrappedDek> self_grant = this->blobs().get_at_rest_grant(
      per_chunk.chunk_sha256, std::string(at_rest::kSelfRetentionRecipient));
  const std::optional<federation::WrappedDek> phone_grant =
      this->blobs().get_at_rest_grant(per_chunk.chunk_sha256, "amy-phone");
  ASSERT_TRUE(self_grant && phone_grant);
  // The retention copy opens with the node's content master key and the phone's grant with its KEM
  // private halves. The second works only if the phone's encryption key is one this node holds.
  const at_rest::Dek key = at_rest::unwrap_self_wrapped_dek(
      this->blobs().resolve_content_master_key(), self_grant->wrapped_dek);
  EXPECT_EQ(raw(at_rest::unwrap_key_grant_v2(this->blobs().load_content_kem_private_halves(),
                                             phone_grant->wrapped_dek)),
            raw(key));
  // Even without caller bytes the stream id and seq are bound, so the open still needs this
  // associated data.
  const federation::BlobBytes aad = at_rest::chunk_aad(std::nullopt, "old", 1);
  EXPECT_EQ(at_rest::aes_gcm_open(key.bytes(), at_rest::ByteView(aad),
                                  at_rest::parse_at_rest_envelope(this->body(per_chunk.chunk_sha256))),
            (federation::BlobBytes{'p', '1'}));
}

TYPED_TEST(ScopedChunkAppendOnBackends, SelfChunkWithoutItsOwnerIsRefusedBeforeTheStreamIsRead) {
  try {
    // "family" follows the same rule as "self": without a key id there is no owner to key the
    // chunk to.
    this->append(this->chunk("family", "fam", 0, std::nullopt));
    FAIL() << "stored";
  } catch (const federation::BlobError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid argument: cohort_scope \"family\" requires the owner (self) or family "
                 "key id in the community_key_id argument");
  }
  EXPECT_FALSE(this->blobs().stream_key_state("fam").has_chunks);
}

}  // namespace
}  // namespace fenra::store::test
