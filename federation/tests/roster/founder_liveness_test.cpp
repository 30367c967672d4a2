// Founder liveness of a group version: the founders of the current version are judged one by one
// (here: seats of a held accord family stand, keys outside it do not) and the version is live
// once M + 1 of them stand under its quorum:M/N protocol.

#include "fenra/federation/roster/founder_liveness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/lineage/lineage_test_support.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::roster {
namespace {

using founders::kAccordFamilyKeyId;

const base::Instant kJoined{1'780'000'000, 0};
const base::Instant kNow{1'790'000'000, 0};

// A directory whose accord family seats `seats`; every key has a record of a non-human kind, so
// a founder stands exactly when it holds a seat.
lineage::testing::LineageDirectory seated(const std::vector<std::string>& seats,
                                          const std::vector<std::string>& keys) {
  lineage::testing::LineageDirectory dir;
  const std::string accord(kAccordFamilyKeyId);
  dir.families[accord] = lineage::testing::family(accord, "", seats);
  for (const std::string& key : keys) {
    records::KeyRecord record;
    record.key_id = key;
    record.identity_type = "service";
    dir.keys[key] = record;
  }
  return dir;
}

const std::vector<std::string> kFounders = {"f1", "f2", "f3", "f4", "f5"};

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
      {"all stand under 0/5", "quorum:0/5", {"f1", "f2", "f3", "f4", "f5"}, {false, std::nullopt}},
      {"majority, all stand", "majority", {"f1", "f2", "f3", "f4", "f5"}, {false, std::nullopt}},
      {"unanimous, all stand", "unanimous", {"f1", "f2", "f3", "f4", "f5"}, {false, std::nullopt}},
      {"founder_only, all stand",
       "founder_only",
       {"f1", "f2", "f3", "f4", "f5"},
       {false, std::nullopt}},
  };
  for (const Case& c : cases) {
    const lineage::testing::LineageDirectory dir = seated(c.seats, kFounders);
    const records::SignedCommunity head = version(c.protocol, {{"f1", "founder"},
                                                               {"f2", "founder"},
                                                               {"f3", "founder"},
                                                               {"f4", "founder"},
                                                               {"f5", "founder"}});
    EXPECT_EQ(founder_liveness(dir, head, kNow), c.expected) << c.name;
  }
}

TEST(FounderLiveness, OnlyFounderSeatsAreExaminedAndATwiceListedOneCountsTwice) {
  // m1..m3 hold seats but are no founders (m3's role is "Founder"), and f2 holds none: were the
  // members counted, M = 2 would be reached.
  const lineage::testing::LineageDirectory dir =
      seated({"f1", "m1", "m2", "m3"}, {"f1", "f2", "m1", "m2", "m3"});
  const records::SignedCommunity head = version(
      "quorum:2/5",
      {{"m1", "member"}, {"f1", "founder"}, {"m2", nullptr}, {"m3", "Founder"}, {"f2", "founder"}});
  EXPECT_EQ(founder_liveness(dir, head, kNow), (FounderLiveness{false, 2}));

  // The same standing founder listed twice is judged and counted twice.
  const records::SignedCommunity twice =
      version("quorum:1/1", {{"f1", "founder"}, {"f1", "founder"}});
  EXPECT_EQ(founder_liveness(dir, twice, kNow), (FounderLiveness{true, 1}));

  // No founder at all: never live.
  EXPECT_EQ(founder_liveness(dir, version("quorum:1/1", {{"m1", "member"}}), kNow),
            (FounderLiveness{false, 1}));
}

TEST(FounderLiveness, AFailingFounderCheckFailsTheWholeEvaluation) {
  lineage::testing::LineageDirectory dir = seated({"f1", "f2", "f3"}, kFounders);
  const records::SignedCommunity three =
      version("quorum:2/4", {{"f1", "founder"}, {"f2", "founder"}, {"f3", "founder"}});
  ASSERT_EQ(founder_liveness(dir, three, kNow), (FounderLiveness{true, 2}));
  // The first key read past those of f1..f3 fails: f4's check, after M + 1 = 3 already stood.
  dir.failing = "lookup_public_key";
  dir.fail_after = dir.count("lookup_public_key");
  dir.reads.clear();
  records::SignedCommunity four = three;
  four.community.members.push_back({"f4", kJoined, std::string("founder")});
  try {
    (void)founder_liveness(dir, four, kNow);
    ADD_FAILURE() << "the failed key read was swallowed";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(std::string(error.kind_token()), "federation_backend");
    EXPECT_STREQ(error.what(), "backend: the store is gone");
  }
}

}  // namespace
}  // namespace fenra::federation::roster
