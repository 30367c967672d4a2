// The at-rest cascade on SQLite and PostgreSQL alike, over each store's own directory: single
// at-rest grants keep the first row; a sealed self or family write reaches the member's device
// (this node's own content-KEM identity stands in for it, so the test can open the wrap) and
// the node's self-retention grant; the write door stores community content as the community
// write sealed it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "federation/tests/blob/test_signer.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/at_rest/sealed_write.hpp"
#include "fenra/federation/at_rest/write_door.hpp"
#include "store/tests/community_member_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace at_rest = federation::at_rest;

// Seals content for a person, a family and a community, then proves it can be read by opening the
// stored bytes through the grants written beside them. Tests write through the sealing functions
// or the scoped write door, and open_as goes the other way: it looks up one recipient's grant,
// unwraps the data key and decrypts the inline body. The additional data given on reading must
// equal what was given on sealing, or the AES-GCM open fails. Grants and blobs are both found by
// the hash of the stored envelope.
template <typename Store>
class AtRestOnBackends : public CommunityMemberOnBackends<Store> {
 protected:
  // The body of a stored inline row opened with the key the recipient's grant yields.
  std::string open_as(const federation::BlobHash& sha, std::string_view recipient,
                      const std::optional<at_rest::ByteView>& aad) {
    const std::optional<federation::WrappedDek> grant = this->blobs().get_at_rest_grant(sha, recipient);
    // This expectation does not stop the test, so the early return below keeps a missing grant
    // from being dereferenced. The empty text then fails the caller's comparison too.
    EXPECT_TRUE(grant) << recipient;
    if (!grant) return {};
    // The node's own grant is wrapped under the content master key, any other recipient's under a
    // key-encapsulation key pair, so the recipient decides which secret unwraps it.
    const at_rest::Dek dek =
        recipient == at_rest::kSelfRetentionRecipient
            ? at_rest::unwrap_self_wrapped_dek(this->blobs().resolve_content_master_key(), grant->wrapped_dek)
            : at_rest::unwrap_key_grant_v2(this->blobs().load_content_kem_private_halves(),
                                           grant->wrapped_dek);
    const auto body = std::get<federation::blob_body::Inline>(*this->blobs().get_blob(sha));
    const federation::BlobBytes plain =
        at_rest::aes_gcm_open(dek.bytes(), aad, at_rest::parse_at_rest_envelope(body.bytes));
    return std::string(plain.begin(), plain.end());
  }
};

TYPED_TEST_SUITE(AtRestOnBackends, BlobBackends);

federation::BlobBytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The second write differs in algorithm, wrapped key and scope, yet neither throws nor replaces
// anything: the first values are read back and the table still holds one row.
TYPED_TEST(AtRestOnBackends, SingleGrantsKeepTheFirstRow) {
  federation::BlobHash sha{};
  sha.fill(0x21);
  EXPECT_EQ(this->blobs().get_at_rest_grant(sha, "dev"), std::nullopt);
  this->blobs().put_at_rest_grant(sha, "dev", "x25519_mlkem768_aes256_gcm_hkdf_sha256", "first", "self");
  this->blobs().put_at_rest_grant(sha, "dev", "aes256_gcm_content_master", "second", "family");
  EXPECT_EQ(this->blobs().get_at_rest_grant(sha, "dev"),
            (federation::WrappedDek{"x25519_mlkem768_aes256_gcm_hkdf_sha256", "first"}));
  EXPECT_EQ(this->blobs().get_at_rest_grant(sha, "other"), std::nullopt);
  EXPECT_EQ(this->rows("federation_blob_key_grants"), 1);
}

TYPED_TEST(AtRestOnBackends, SealedSelfAndFamilyWritesReachTheDeviceAndTheNode) {
  const federation::BlobBytes aad = bytes_of("slot-1");
  const at_rest::SealedWrite self = at_rest::store_invisible_encrypted_blob(
      this->blobs(), this->dir(), "self", "amy", bytes_of("note to self"), std::string("text/plain"),
      at_rest::ByteView(aad), "me");
  EXPECT_EQ(self.report.granted, std::vector<std::string>{"amy-phone"});
  EXPECT_EQ(this->blobs().blob_head(self.at_rest_sha256)->crypto_tier,
            federation::CryptoTier::InvisibleEncrypted);
  // The device grant and the node's grant are unwrapped in different ways, but must give the same
  // data key, since there is one stored body.
  EXPECT_EQ(this->open_as(self.at_rest_sha256, "amy-phone", at_rest::ByteView(aad)), "note to self");
  EXPECT_EQ(this->open_as(self.at_rest_sha256, "__persist_self__", at_rest::ByteView(aad)), "note to self");

  this->dir().put_family_local(family("fam", {member("amy", "founder")}));
  // Sealed without additional data, unlike the personal note, so the read below must pass none
  // either.
  const at_rest::SealedWrite shared = at_rest::store_invisible_encrypted_blob(
      this->blobs(), this->dir(), "family", "fam", bytes_of("family note"), std::nullopt,
      std::nullopt, "me");
  // A family write reports its grants per roster member, here amy with her one device.
  EXPECT_EQ(shared.report.roster_granted,
            (std::vector<at_rest::RosterGranted>{{"amy", {"amy-phone"}}}));
  EXPECT_EQ(this->open_as(shared.at_rest_sha256, "amy-phone", std::nullopt), "family note");
}

TYPED_TEST(AtRestOnBackends, TheDoorStoresCommunityContentAsTheCommunityWriteSealedIt) {
  const std::shared_ptr<const records::LocalSigner> signer =
      federation::blob_test::make_signer("door", 9);
  // The record has to carry the signer's own key id and Ed25519 key, because the door signs as
  // this node. It is registered before the write that depends on it.
  records::KeyRecord node = admissible(federation::blob_test::key_id_of(*signer), "substrate_persist");
  node.pubkey_ed25519_base64 = base::base64_encode(signer->public_key());
  put(this->dir(), node);
  at_rest::ScopedWrite write;
  write.cohort_scope = "community";
  write.plaintext = bytes_of("for the community");
  write.community_key_id = "c1";
  const at_rest::ScopedWriteOutcome out =
      at_rest::put_blob_scoped(this->blobs(), this->dir(), *signer, write);
  // No epoch was asked for; the first community write comes out in epoch 0, and the stored binding
  // below must name the same one.
  EXPECT_EQ(out.tier, federation::CryptoTier::CommunityDek);
  EXPECT_EQ(out.epoch, 0u);
  EXPECT_EQ(out.report.granted, std::vector<std::string>{"amy-phone"});
  EXPECT_FALSE(out.readable_by_nobody());
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(out.at_rest_sha256),
            (federation::BlobEpochBinding{"c1", node.key_id, 0}));
  EXPECT_EQ(this->blobs().blob_head(out.at_rest_sha256)->crypto_tier, federation::CryptoTier::CommunityDek);
  EXPECT_EQ(this->blobs().blob_provenance(out.at_rest_sha256)->author_key_id, node.key_id);
  EXPECT_EQ(this->rows("federation_blobs"), 1);
  EXPECT_EQ(this->rows("federation_attestations"), 1);  // this node's holds-bytes claim
  // The stored body is the sealed envelope, never the cleartext.
  const auto body = std::get<federation::blob_body::Inline>(*this->blobs().get_blob(out.at_rest_sha256));
  // The blob's address is the hash of the sealed bytes, so it can be checked without any key.
  EXPECT_EQ(crypto::sha256(body.bytes), out.at_rest_sha256);
  // The envelope adds a fixed 36 bytes: the 17 bytes of this text are stored as 53.
  EXPECT_EQ(body.bytes.size(), write.plaintext.size() + 36);
}

}  // namespace
}  // namespace fenra::store::test
