// The accord-conferred steward test over a scripted directory: which reads each kind of key
// makes, the self-revocation window, the steward-role tombstone and its proposal's window, and
// the change points a live question folds into the memo.

#include "fenra/federation/founders/steward_conferral.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::founders {
namespace {

using records::FederationError;

base::Instant second(std::int64_t s, std::uint32_t nanos = 0) { return base::Instant{s, nanos}; }

class StewardDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::KeyRecord> keys;
  std::vector<base::Instant> revoked_at;  // the member's own revocations of community "c"
  std::vector<base::Instant> accord_widened_at;
  std::optional<records::RoleWithdrawal> tombstone;
  std::optional<std::string> window_until;
  std::optional<FederationError> tombstone_failure;
  std::optional<FederationError> proposal_failure;
  mutable std::vector<std::string> reads;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    const auto it = keys.find(std::string(key_id));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::vector<records::IdentityOccurrenceHistoryRow> list_identity_occurrence_history_by_occurrence(
      std::string_view) const override {
    return {};
  }
  std::optional<records::Family> lookup_family(std::string_view) const override {
    return std::nullopt;  // no accord family held: no key is an accord seat
  }
  std::vector<records::FamilyMembershipWidening> list_family_membership_widenings_for(
      std::string_view) const override {
    reads.push_back("accord widenings");
    std::vector<records::FamilyMembershipWidening> rows;
    for (const base::Instant& at : accord_widened_at) {
      records::FamilyMembershipWidening row;
      row.effective_at = at;
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<records::FamilyMembershipRevocation> list_family_membership_revocations_for(
      std::string_view) const override {
    reads.push_back("accord revocations");
    return {};
  }
  records::RosterSigners community_roster_signers(std::string_view community) const override {
    reads.push_back("roster signers " + std::string(community));
    records::RosterSigners signers;
    for (const base::Instant& at : revoked_at) {
      signers.revocation_signers.push_back(records::RosterSigner{"u", at, "u", {}});
    }
    return signers;
  }
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(
      std::string_view role, std::string_view key_id) const override {
    reads.push_back("tombstone " + std::string(role) + " " + std::string(key_id));
    if (tombstone_failure) throw *tombstone_failure;
    return tombstone;
  }
  std::optional<records::StoredAccordProposal> get_accord_proposal(
      std::string_view digest) const override {
    reads.push_back("proposal " + std::string(digest));
    if (proposal_failure) throw *proposal_failure;
    if (!window_until) return std::nullopt;
    records::StoredAccordProposal stored;
    stored.proposal.window_until = *window_until;
    return stored;
  }
};

records::KeyRecord key(std::string key_id, std::string identity_type,
                       std::vector<std::string> roles = {}) {
  records::KeyRecord r;
  r.key_id = std::move(key_id);
  r.identity_type = std::move(identity_type);
  r.roles = std::move(roles);
  return r;
}

class StewardTest : public ::testing::Test {
 protected:
  StewardTest() {
    dir_.keys.emplace("u", key("u", "user", {"steward"}));
    dir_.keys.emplace("plain", key("plain", "user"));
    dir_.keys.emplace("n", key("n", "node"));
    memo_.accord_anchors = std::vector<std::string>{"f1"};
  }
  // A user key whose steward test already passed in this check.
  void steward_passed() { memo_.steward_verdicts.emplace("u", true); }
  bool judge(std::string_view key_id, std::optional<base::Instant> as_of,
             base::Instant since = second(0)) {
    return is_accord_conferred_steward(memo_, dir_, "c", key_id, as_of, since);
  }

  StewardDirectory dir_;
  ChainCheckMemo memo_{second(1'000)};
};

TEST_F(StewardTest, KeysThatNeverCount) {
  // No record: false, and no verdict is kept.
  EXPECT_FALSE(judge("absent", second(500)));
  EXPECT_FALSE(memo_.steward_verdicts.contains("absent"));
  // A node-bearing key: false with no steward test, tombstone or, at a given instant, revocation
  // read.
  EXPECT_FALSE(judge("n", second(500)));
  EXPECT_TRUE(dir_.reads.empty());
  EXPECT_FALSE(memo_.steward_verdicts.contains("n"));
  // A user key that does not claim the role: false, remembered, so the scrubs are never tried.
  EXPECT_FALSE(judge("plain", second(500)));
  EXPECT_EQ(memo_.steward_verdicts.at("plain"), false);
  EXPECT_FALSE(judge("plain", second(500)));
}

TEST_F(StewardTest, SelfRevocationWindowIsAfterSinceUpToTheInstant) {
  steward_passed();
  dir_.tombstone.reset();
  const struct {
    std::int64_t revoked, since, at;
    bool counts;
  } cases[] = {
      {100, 100, 500, true},   // at `since`: not inside
      {500, 100, 500, false},  // at the instant judged: inside
      {501, 100, 500, true},   // after it: not yet
      {300, 100, 500, false},
      {300, 500, 500, true},   // an empty window
      {300, 600, 500, true},
  };
  for (const auto& c : cases) {
    dir_.revoked_at = {second(c.revoked)};
    ChainCheckMemo fresh(second(1'000));
    fresh.steward_verdicts.emplace("u", true);
    EXPECT_EQ(is_accord_conferred_steward(fresh, dir_, "c", "u", second(c.at), second(c.since)),
              c.counts)
        << c.revoked << " in (" << c.since << ", " << c.at << "]";
  }
}

TEST_F(StewardTest, TheStewardTombstoneAndItsProposalWindow) {
  steward_passed();
  records::RoleWithdrawal withdrawal;
  withdrawal.role = "steward";
  withdrawal.key_id = "u";
  withdrawal.authority_decision_digest = "d1";
  dir_.window_until = "1970-01-01T00:08:20Z";  // second 500
  struct Case {
    std::string name;
    std::optional<std::string> superseded_by;
    std::optional<std::string> window_until;
    std::optional<base::Instant> as_of;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"superseded by the same key", "u", "1970-01-01T00:08:20Z", std::nullopt, true},
      {"superseded by another key", "v", "1970-01-01T00:08:20Z", second(500), false},
      {"a nanosecond before the window closed", std::nullopt, "1970-01-01T00:08:20Z",
       second(499, 999'999'999), true},
      {"as the window closed", std::nullopt, "1970-01-01T00:08:20Z", second(500), false},
      {"asked live", std::nullopt, "2100-01-01T00:00:00Z", std::nullopt, false},
      {"no proposal held", std::nullopt, std::nullopt, second(1), false},
      {"an unreadable window", std::nullopt, "soon", second(1), false},
  };
  for (const Case& c : cases) {
    withdrawal.superseded_by = c.superseded_by;
    dir_.tombstone = withdrawal;
    dir_.window_until = c.window_until;
    EXPECT_EQ(judge("u", c.as_of), c.counts) << c.name;
  }
  // A directory that keeps no proposals closes the window at the floor.
  withdrawal.superseded_by.reset();
  dir_.tombstone = withdrawal;
  dir_.proposal_failure = FederationError::unsupported("get_accord_proposal");
  EXPECT_FALSE(judge("u", second(1)));
  // Other failures are answered, never taken for an absent tombstone or proposal.
  dir_.proposal_failure = FederationError::backend("proposal table locked");
  EXPECT_THROW(judge("u", second(1)), FederationError);
  dir_.tombstone_failure = FederationError::backend("tombstone table locked");
  EXPECT_THROW(judge("u", second(1)), FederationError);
}

TEST_F(StewardTest, LiveQuestionsFoldTheirChangePoints) {
  steward_passed();
  dir_.accord_widened_at = {second(900), second(1'500), second(3'000)};
  dir_.revoked_at = {second(1'200), second(2'000)};
  // At a given instant nothing is folded and the accord lists are not read.
  EXPECT_TRUE(judge("u", second(800)));
  EXPECT_FALSE(memo_.next_change);
  EXPECT_EQ(std::count(dir_.reads.begin(), dir_.reads.end(), "accord widenings"), 0);
  // Live: the earliest instant strictly after `now` among the accord's changes and the key's
  // own revocations.
  EXPECT_TRUE(judge("u", std::nullopt));
  EXPECT_EQ(memo_.next_change, second(1'200));
  // The accord lists and the community's signers are read once per memo.
  EXPECT_TRUE(judge("u", std::nullopt));
  EXPECT_EQ(std::count(dir_.reads.begin(), dir_.reads.end(), "accord widenings"), 1);
  EXPECT_EQ(std::count(dir_.reads.begin(), dir_.reads.end(), "roster signers c"), 1);
  // A node-bearing key asked live still folds the change points before it is refused.
  ChainCheckMemo fresh(second(1'000));
  EXPECT_FALSE(is_accord_conferred_steward(fresh, dir_, "c", "n", std::nullopt, second(0)));
  EXPECT_EQ(fresh.next_change, second(1'500));
}

}  // namespace
}  // namespace fenra::federation::founders
