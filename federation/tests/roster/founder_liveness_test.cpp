// Founder liveness of a group version: the founders of the current version are judged one by one
// (here: seats of a held accord family stand, keys outside it do not) and the version is live
// once M + 1 of them stand under its quorum:M/N protocol.

#include "fenra/federation/roster/founder_liveness.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/withdrawal.hpp"
#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

namespace fenra::federation::roster {
namespace {

using founders::kAccordFamilyKeyId;

const base::Instant kJoined{1'780'000'000, 0};
const base::Instant kNow{1'790'000'000, 0};

// The accord family seats `seats`; every founder key has a record of a non-human kind, so a
// founder stands exactly when it holds a seat. Key reads are logged; one key's read may fail.
class SeatsDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<std::string> seats;
  std::optional<std::string> failing_key;
  mutable std::vector<std::string> key_reads;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    key_reads.emplace_back(key_id);
    if (failing_key && key_id == *failing_key) {
      throw records::FederationError::backend("key store offline");
    }
    records::KeyRecord record;
    record.key_id = std::string(key_id);
    record.identity_type = "service";
    return record;
  }
  std::optional<records::Family> lookup_family(std::string_view key_id) const override {
    if (key_id != kAccordFamilyKeyId) return std::nullopt;
    records::Family accord;
    accord.family_key_id = std::string(kAccordFamilyKeyId);
    accord.consensus_protocol = "quorum:2/3";
    for (const std::string& seat : seats) accord.members.push_back({seat, kJoined, "founder"});
    return accord;
  }
  std::vector<records::IdentityOccurrenceHistoryRow> list_identity_occurrence_history_by_occurrence(
      std::string_view) const override {
    return {};
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::vector<records::FamilyMembershipWidening> list_family_membership_widenings_for(
      std::string_view) const override {
    return {};
  }
  std::vector<records::FamilyMembershipRevocation> list_family_membership_revocations_for(
      std::string_view) const override {
    return {};
  }
  records::RosterSigners family_roster_signers(std::string_view) const override { return {}; }
  records::RosterSigners community_roster_signers(std::string_view) const override { return {}; }
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(std::string_view,
                                                                std::string_view) const override {
    return std::nullopt;
  }
};

records::SignedCommunity version(std::string protocol,
                                 const std::vector<std::pair<std::string, const char*>>& members) {
  records::SignedCommunity head;
  head.community.community_key_id = "fenra-canonical";
  head.community.consensus_protocol = std::move(protocol);
  head.community.founded_at = kJoined;
  for (const auto& [key, role] : members) {
    head.community.members.push_back(
        {key, kJoined, role ? std::optional<std::string>(role) : std::nullopt});
  }
  return head;
}

TEST(FounderLiveness, LiveFromMPlusOneStandingFounders) {
  struct Case {
    const char* name;
    const char* protocol;
    std::vector<std::string> seats;  // which of f1..f5 stand
    FounderLiveness expected;
  };
  const std::vector<Case> cases = {
      {"three of five stand under M = 2", "quorum:2/5", {"f1", "f3", "f5"}, {true, 2}},
      {"two of five stand under M = 2", "quorum:2/5", {"f2", "f4"}, {false, 2}},
      {"two stand under M = 1 of 1", "quorum:1/1", {"f1", "f2"}, {true, 1}},
      {"one stands under M = 1 of 1", "quorum:1/1", {"f5"}, {false, 1}},
      // The quorum reader takes no M below 2 but 1/1: 0/N is no quorum form.
      {"all stand under 0/5", "quorum:0/5", {"f1", "f2", "f3", "f4", "f5"},
       {false, std::nullopt}},
      {"majority, all stand", "majority", {"f1", "f2", "f3", "f4", "f5"}, {false, std::nullopt}},
      {"unanimous, all stand", "unanimous", {"f1", "f2", "f3", "f4", "f5"}, {false, std::nullopt}},
      {"founder_only, all stand", "founder_only", {"f1", "f2", "f3", "f4", "f5"},
       {false, std::nullopt}},
  };
  for (const Case& c : cases) {
    SeatsDirectory dir;
    dir.seats = c.seats;
    const records::SignedCommunity head =
        version(c.protocol, {{"f1", "founder"}, {"f2", "founder"}, {"f3", "founder"},
                             {"f4", "founder"}, {"f5", "founder"}});
    EXPECT_EQ(founder_liveness(dir, head, kNow), c.expected) << c.name;
  }
}

TEST(FounderLiveness, OnlyFounderSeatsAreExaminedAndATwiceListedOneCountsTwice) {
  SeatsDirectory dir;
  dir.seats = {"f1", "m1", "m2", "m3"};
  // m1..m3 stand but are no founders and f2 does not stand: one founder of M = 2 is not enough.
  const records::SignedCommunity head =
      version("quorum:2/5", {{"m1", "member"}, {"f1", "founder"}, {"m2", nullptr},
                             {"m3", "Founder"}, {"f2", "founder"}});
  EXPECT_EQ(founder_liveness(dir, head, kNow), (FounderLiveness{false, 2}));
  std::set<std::string> read(dir.key_reads.begin(), dir.key_reads.end());
  EXPECT_EQ(read, (std::set<std::string>{"f1", "f2"}));

  // The same standing founder listed twice is judged and counted twice.
  const records::SignedCommunity twice =
      version("quorum:1/1", {{"f1", "founder"}, {"f1", "founder"}});
  EXPECT_EQ(founder_liveness(dir, twice, kNow), (FounderLiveness{true, 1}));

  // No founder at all: never live.
  EXPECT_EQ(founder_liveness(dir, version("quorum:1/1", {{"m1", "member"}}), kNow),
            (FounderLiveness{false, 1}));
}

TEST(FounderLiveness, AFailingFounderCheckFailsTheWholeEvaluation) {
  SeatsDirectory dir;
  dir.seats = {"f1", "f2", "f3"};
  dir.failing_key = "f4";
  // f1..f3 already reach M + 1 = 3 when f4's check fails: no count is answered.
  const records::SignedCommunity head =
      version("quorum:2/4", {{"f1", "founder"}, {"f2", "founder"}, {"f3", "founder"},
                             {"f4", "founder"}});
  try {
    (void)founder_liveness(dir, head, kNow);
    ADD_FAILURE() << "the failed key read was swallowed";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(std::string(error.kind_token()), "federation_backend");
    EXPECT_STREQ(error.what(), "backend: key store offline");
  }
}

}  // namespace
}  // namespace fenra::federation::roster

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
