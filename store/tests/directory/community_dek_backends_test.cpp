// The community DEK write and read on SQLite and PostgreSQL alike: one seal minted, wrapped,
// stored, bound and read back through a member's device; the first self-retention row wins;
// the epoch's emission test; and the guarded binding, which binds only under the current
// enabled epoch and counts any existing binding of the digest as bound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/crypto/hash.hpp"
#include "fenra/federation/community_dek/minting.hpp"
#include "fenra/federation/community_dek/read.hpp"
#include "fenra/federation/community_dek/seal.hpp"
#include "store/tests/community_member_fixture.hpp"

namespace fenra::store::test {
namespace {

template <typename Store>
using CommunityDekOnBackends = CommunityMemberOnBackends<Store>;

TYPED_TEST_SUITE(CommunityDekOnBackends, BlobBackends);

TYPED_TEST(CommunityDekOnBackends, ASealIsBoundToItsEpochAndReadsBackForAMember) {
  const std::string text = "shared with the community";
  const federation::BlobBytes plaintext(text.begin(), text.end());
  const auto sealed = federation::community_dek::seal_community_blob(
      this->blobs(), this->dir(), "community", "c1", plaintext, std::nullopt, std::nullopt,
      std::string("me"));
  EXPECT_EQ(sealed.epoch, 0u);
  EXPECT_EQ(sealed.grant_report.granted, std::vector<std::string>{"amy-phone"});
  EXPECT_EQ(this->blobs().community_dek_blob_epoch(sealed.at_rest_sha256),
            (federation::BlobEpochBinding{"c1", "me", 0}));
  EXPECT_EQ(federation::community_dek::read_blob_for_community_viewer(
                this->blobs(), this->dir(), sealed.at_rest_sha256, "amy-phone"),
            plaintext);

  // The first self-retention row stays; the epoch owes its set until marked after its grants.
  const std::optional<std::string> wrap =
      this->blobs().community_dek_get_self_retention("c1", "me", 0);
  this->blobs().community_dek_put_self_retention("c1", "me", 0, "another wrap",
                                                 base::Instant::now());
  EXPECT_EQ(this->blobs().community_dek_get_self_retention("c1", "me", 0), wrap);
  EXPECT_TRUE(this->blobs().community_dek_key_grant_dirty("c1", "me", 0));
  this->store_.exec("UPDATE " + this->t("federation_community_dek") +
                    " SET key_grant_emitted_at = '2999-01-01 00:00:00.000'");
  EXPECT_FALSE(this->blobs().community_dek_key_grant_dirty("c1", "me", 0));
  EXPECT_FALSE(this->blobs().community_dek_key_grant_dirty("c1", "me", 7));
}

TYPED_TEST(CommunityDekOnBackends, BindingWaitsForTheCurrentEnabledEpoch) {
  const federation::BlobStorage& blobs = this->blobs();
  const auto sha = [](std::uint8_t fill) {
    federation::BlobHash out{};
    out.fill(fill);
    return out;
  };
  EXPECT_FALSE(blobs.community_dek_bind_blob_epoch(sha(1), "c1", "me", 0));  // no key yet
  blobs.community_dek_put_self_retention("c1", "me", 0, "w0", base::Instant::now());
  EXPECT_TRUE(blobs.community_dek_bind_blob_epoch(sha(1), "c1", "me", 0));
  blobs.community_dek_bump_epoch("c1", "me");
  blobs.community_dek_put_self_retention("c1", "me", 1, "w1", base::Instant::now());
  EXPECT_FALSE(blobs.community_dek_bind_blob_epoch(sha(2), "c1", "me", 0));  // not current
  // A digest bound already counts as bound, whatever epoch is offered.
  EXPECT_TRUE(blobs.community_dek_bind_blob_epoch(sha(1), "c1", "me", 1));
  EXPECT_EQ(blobs.community_dek_blob_epoch(sha(1))->epoch, 0u);
  blobs.community_dek_bump_epoch("c1", "me");
  blobs.community_dek_put_self_retention("c1", "me", 2, "w2", base::Instant::now());
  EXPECT_TRUE(blobs.community_dek_bind_blob_epoch(sha(3), "c1", "me", 2));
  // The current epoch with its key no longer enabled (as only an operator's hand leaves it).
  this->store_.exec("UPDATE " + this->t("federation_community_dek") +
                    " SET key_state = 'disabled' WHERE epoch = 2");
  EXPECT_FALSE(blobs.community_dek_bind_blob_epoch(sha(4), "c1", "me", 2));
  EXPECT_EQ(this->rows("federation_community_blob_epoch"), 2);
}

// A member whose device reached this node only after the minter sealed gains the minter's
// current epoch from the catch-up, and opens what that epoch sealed; a second run writes
// nothing, and a current epoch no longer enabled is left to the next seal.
TYPED_TEST(CommunityDekOnBackends, AMemberLearntOfAfterTheSealGainsTheCurrentEpoch) {
  const std::string text = "said before bob's device was known here";
  const federation::BlobBytes plaintext(text.begin(), text.end());
  const auto sealed = federation::community_dek::seal_community_blob(
      this->blobs(), this->dir(), "community", "c1", plaintext, std::nullopt, std::nullopt,
      std::string("me"));
  ASSERT_EQ(sealed.grant_report.granted, std::vector<std::string>{"amy-phone"});

  const federation::FederationDirectory& dir = this->dir();
  put(dir, admissible("bob", "user"));
  put(dir, admissible("bob-phone", "agent"));
  this->store_.exec("UPDATE " + this->t("federation_communities") +
                    " SET members = '[{\"key_id\":\"amy\",\"joined_at\":\"2026-01-01T00:00:00Z\","
                    "\"role\":\"founder\"},{\"key_id\":\"bob\",\"joined_at\":"
                    "\"2026-01-02T00:00:00Z\",\"role\":\"member\"}]'");
  const federation::ContentKemPublicKeys keys = this->blobs().load_or_init_content_kem_identity();
  records::IdentityOccurrence phone;
  phone.identity_key_id = "bob";
  phone.occurrence_key_id = "bob-phone";
  phone.device_class = "phone";
  phone.asserted_at = at("2026-01-02T00:00:00Z");
  phone.encryption_pubkeys = records::EncryptionPubkeys{keys.content_x25519_pubkey_b64,
                                                        keys.content_ml_kem_768_pubkey_b64};
  dir.put_identity_occurrence_local(phone);

  using Changed = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(federation::community_dek::grant_current_epochs_to_unkeyed_members(this->blobs(), dir,
                                                                               "me"),
            (Changed{{"c1", 0}}));
  EXPECT_EQ(federation::community_dek::read_blob_for_community_viewer(
                this->blobs(), dir, sealed.at_rest_sha256, "bob-phone"),
            plaintext);
  EXPECT_TRUE(federation::community_dek::grant_current_epochs_to_unkeyed_members(this->blobs(),
                                                                                 dir, "me")
                  .empty());
  // Another minter's counters are not this node's to hand out.
  EXPECT_TRUE(federation::community_dek::grant_current_epochs_to_unkeyed_members(this->blobs(),
                                                                                 dir, "peer")
                  .empty());

  this->store_.exec("DELETE FROM " + this->t("federation_community_dek_member_grants") +
                    " WHERE member_key_id = 'bob-phone'");
  this->store_.exec("UPDATE " + this->t("federation_community_dek") + " SET key_state = 'disabled'");
  EXPECT_TRUE(federation::community_dek::grant_current_epochs_to_unkeyed_members(this->blobs(),
                                                                                 dir, "me")
                  .empty());
  EXPECT_FALSE(this->blobs().community_dek_has_member_grant("c1", "me", 0, "bob-phone"));
}

}  // namespace
}  // namespace fenra::store::test
