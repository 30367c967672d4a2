// The community DEK write and read on SQLite and PostgreSQL alike: one seal minted, wrapped,
// stored, bound and read back through a member's device; the first self-retention row wins;
// the epoch's emission test; and the guarded binding, which binds only under the current
// enabled epoch and counts any existing binding of the digest as bound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/crypto/hash.hpp"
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

}  // namespace
}  // namespace fenra::store::test
