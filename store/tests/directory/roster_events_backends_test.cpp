// The evidence behind each recorded roster change of a family and of a community, on every
// backend: the widenings in the store's order, then the revocations, each carrying the keys that
// signed its row; a founder who signed is not counted again through a delegate, and nothing is
// reversed outside a reverse-quorum protocol.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "fenra/federation/governance/standard_governance.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/roster/roster_event_authority.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_membership_rows.hpp"

namespace fenra::store::test {
namespace {

using federation::roster::KeySet;
using federation::roster::RosterEventAuthority;

template <typename Store>
class RosterEvents : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const records::KeyRecord& key : signers_.key_records()) put(this->dir(), key);
    this->dir().put_family_local(membership_family());
    seed(this->store_, membership_community());
    const SignedMembershipRows rows = signed_membership_rows(signers_);
    this->dir().put_family_membership_widening(rows.family_widening);
    this->dir().put_family_membership_revocation(rows.family_revocation);
    this->dir().put_community_membership_widening(rows.community_widening);
    this->dir().put_community_membership_revocation(rows.community_revocation);
  }
  MembershipSigners signers_;
};
TYPED_TEST_SUITE(RosterEvents, AllBackends);

TYPED_TEST(RosterEvents, EachChangeCarriesTheKeysThatSignedItsRow) {
  const auto& governance = federation::governance::standard_roster_governance();
  const records::RosterMember carol{"carol", membership_joined_at(), std::nullopt};
  const records::RosterMember bob{"bob", membership_removed_at(), std::nullopt};
  const std::vector<RosterEventAuthority> expected = {
      {carol, KeySet{"alice"}, {}, membership_joined_at(), true, false},
      {bob, KeySet{"alice"}, {}, membership_removed_at(), false, false},
  };

  const std::optional<records::Family> family = this->dir().lookup_family("fam");
  ASSERT_TRUE(family);
  EXPECT_EQ(federation::roster::effective_family_revocations(this->dir(), *family, governance),
            expected);

  const std::optional<records::Community> community = this->dir().lookup_community("com");
  ASSERT_TRUE(community);
  const federation::roster::InfrastructureFounders founders =
      federation::roster::infrastructure_founders(this->dir(), *community);
  EXPECT_EQ(federation::roster::effective_community_revocations(this->dir(), *community, founders,
                                                                governance),
            expected);
}

}  // namespace
}  // namespace fenra::store::test
