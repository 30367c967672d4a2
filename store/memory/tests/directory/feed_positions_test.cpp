// Where the in-memory since-listings place a row: its recorded arrival stamp, or the row's own
// instant when it was held before stamps were kept, then its key texts. The rows are seeded into
// the state so that each case controls exactly which stamps are recorded.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/records/membership.hpp"
#include "fenra/records/organization.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {
namespace {

using base::Instant;

constexpr Instant at(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }

class MemoryFeedPositionsTest : public ::testing::Test {
 protected:
  MemoryFeedPositionsTest() {
    MemoryBackendOptions options;
    options.clock = [] { return at(1'800'000'000); };
    backend_ = std::make_shared<MemoryBackend>(std::move(options));
    dir_ = MemoryDirectory::create(backend_);
  }

  std::shared_ptr<MemoryBackend> backend_;
  std::shared_ptr<MemoryDirectory> dir_;
};

records::SignedCommunityMembershipRevocation revocation(std::string member, Instant removed_at,
                                                        Instant effective_at,
                                                        std::string authority = "k-steward") {
  records::SignedCommunityMembershipRevocation s;
  s.community_membership_revocation.community_key_id = "c-1";
  s.community_membership_revocation.removed_identity_key_id = std::move(member);
  s.community_membership_revocation.removed_at = removed_at;
  s.community_membership_revocation.effective_at = effective_at;
  s.authority_key_id = std::move(authority);
  s.scrub_signature_classical = "c2ln";
  return s;
}

records::SignedFamilyMembershipWidening widening(std::string member, Instant joined_at,
                                                 Instant effective_at) {
  records::SignedFamilyMembershipWidening s;
  s.family_membership_widening.family_key_id = "f-1";
  s.family_membership_widening.member_key_id = std::move(member);
  s.family_membership_widening.joined_at = joined_at;
  s.family_membership_widening.effective_at = effective_at;
  s.authority_key_id = "k-head";
  s.scrub_signature_classical = "c2ln";
  return s;
}

std::vector<std::string> removed_members(
    const std::vector<records::ServedCommunityMembershipRevocation>& page) {
  std::vector<std::string> out;
  for (const auto& served : page) {
    out.push_back(served.revocation.community_membership_revocation.removed_identity_key_id);
  }
  return out;
}

std::string change_key(const std::string& group, const std::string& member, Instant effective) {
  return group + '\n' + member + '\n' + store::stored_instant_text(effective);
}

TEST_F(MemoryFeedPositionsTest, UnstampedMembershipChangesArePlacedByTheirJoinedOrRemovedInstant) {
  // "early" was removed first but takes effect last; "late" the other way round. Neither has a
  // recorded stamp, so each counts with its removed_at, never its effective_at.
  backend_->with_state([&](MemoryState& s) {
    s.community_membership_revocations.push_back(revocation("late", at(300), at(100)));
    s.community_membership_revocations.push_back(revocation("early", at(200), at(400)));
    s.family_membership_widenings.push_back(widening("m-1", at(50), at(500)));
  });

  const auto page = dir_->list_signed_community_membership_revocations_since(std::nullopt, 10);
  EXPECT_EQ(removed_members(page), (std::vector<std::string>{"early", "late"}));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].admitted_at, at(200));
  EXPECT_EQ(page[1].admitted_at, at(300));

  // A cursor at early's own position skips it and keeps late.
  const records::FeedPosition after_early{at(200), change_key("c-1", "early", at(400))};
  EXPECT_EQ(removed_members(dir_->list_signed_community_membership_revocations_since(after_early, 10)),
            std::vector<std::string>{"late"});

  const auto widenings = dir_->list_signed_family_membership_widenings_since(std::nullopt, 10);
  ASSERT_EQ(widenings.size(), 1u);
  EXPECT_EQ(widenings[0].admitted_at, at(50));
  // No cosignature was held: the row is listed with an empty list.
  EXPECT_TRUE(widenings[0].widening.cosignatures.empty());
  EXPECT_TRUE(dir_->list_signed_family_membership_widenings_since(
                      records::FeedPosition{at(50), change_key("f-1", "m-1", at(500))}, 10)
                  .empty());
}

TEST_F(MemoryFeedPositionsTest, SignedMembershipPagesResumeStrictlyAfterTheCursor) {
  backend_->with_state([&](MemoryState& s) {
    s.community_membership_revocations.push_back(revocation("m-a", at(10), at(10)));
    s.community_membership_revocations.push_back(revocation("m-b", at(10), at(10)));
    // Never listed, whatever the cursor: it carries no signature material.
    s.community_membership_revocations.push_back(revocation("m-0", at(5), at(5), ""));
    s.kind_stamps["CommunityMembershipRevocation"].insert_or_assign(
        change_key("c-1", "m-a", at(10)), at(70));
    s.kind_stamps["CommunityMembershipRevocation"].insert_or_assign(
        change_key("c-1", "m-b", at(10)), at(70));
  });

  struct Case {
    std::optional<records::FeedPosition> cursor;
    std::vector<std::string> members;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"m-a", "m-b"}},
      // Equal to the first row: it is not repeated; the same stamp with a greater member is kept.
      {records::FeedPosition{at(70), change_key("c-1", "m-a", at(10))}, {"m-b"}},
      {records::FeedPosition{at(70), change_key("c-1", "m-b", at(10))}, {}},
      {records::FeedPosition{at(69), change_key("c-1", "m-z", at(10))}, {"m-a", "m-b"}},
      // The recorded stamp, not the row's own removed_at, places the rows.
      {records::FeedPosition{at(10), change_key("c-1", "m-b", at(10))}, {"m-a", "m-b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removed_members(dir_->list_signed_community_membership_revocations_since(c.cursor, 10)),
              c.members)
        << (c.cursor ? c.cursor->second : "no cursor");
  }
  EXPECT_EQ(removed_members(dir_->list_signed_community_membership_revocations_since(std::nullopt, 1)),
            std::vector<std::string>{"m-a"});
}

TEST_F(MemoryFeedPositionsTest, OperationalRowsCompareTheirIdsBytewiseAfterTheStamp) {
  auto organization = [](std::string id, Instant asserted_at) {
    records::Organization o;
    o.attestation_id = std::move(id);
    o.org_id = "org-" + o.attestation_id;
    o.asserted_at = asserted_at;
    return o;
  };
  backend_->with_state([&](MemoryState& s) {
    s.organizations.emplace("b", organization("b", at(1)));
    s.organizations.emplace("ba", organization("ba", at(2)));
    // Held without a recorded stamp: placed by its asserted_at.
    s.organizations.emplace("a", organization("a", at(40)));
    s.kind_stamps["Organization"].insert_or_assign("b", at(40));
    s.kind_stamps["Organization"].insert_or_assign("ba", at(40));
  });
  auto ids = [&](const std::optional<records::FeedPosition>& cursor) {
    std::vector<std::string> out;
    for (const auto& served : dir_->list_organizations_since(cursor, 10)) {
      out.push_back(served.organization.attestation_id);
    }
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"a", "b", "ba"}));
  EXPECT_EQ(ids(records::FeedPosition{at(40), "b"}), std::vector<std::string>{"ba"});
  EXPECT_EQ(ids(records::FeedPosition{at(40), "a"}), (std::vector<std::string>{"b", "ba"}));
  EXPECT_TRUE(ids(records::FeedPosition{at(40), "ba"}).empty());
}

TEST(StoredInstantTextTest, WritesTheFewestFractionDigitsThatShowTheInstant) {
  struct Case {
    Instant instant;
    const char* text;
  };
  const Case cases[] = {
      {at(1'700'000'000), "2023-11-14T22:13:20+00:00"},
      {at(1'700'000'000, 120'000'000), "2023-11-14T22:13:20.120+00:00"},
      {at(1'700'000'000, 1'000), "2023-11-14T22:13:20.000001+00:00"},
      {at(1'700'000'000, 1), "2023-11-14T22:13:20.000000001+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(store::stored_instant_text(c.instant), c.text);
}

}  // namespace
}  // namespace fenra::store::memory
