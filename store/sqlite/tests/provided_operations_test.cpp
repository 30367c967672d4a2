// The interface's own group reads and roster operations on a real SQLite directory: the roster
// fold runs with the node's standard governance over rows the store holds, and the uniform
// reads map families and key records to their cohort-neutral shapes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_ref.hpp"
#include "fenra/records/roster_change.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;
using records::FederationError;
using records::RosteredCohort;

// Each test gets a new fixture, so the row deleted in one test is back in place for the next. The
// constructor writes two key records and then one family with both keys as members.
class ProvidedOperationsTest : public ::testing::Test {
 protected:
  ProvidedOperationsTest() : store_(key_test::memory_store()), directory_(store_) {
    for (const char* key : {"m1", "m2"}) key_test::seed(*store_, key_test::key_record(key));
    records::Family family;
    family.family_key_id = "fam-1";
    family.family_name = "The fam-1";
    // The quarter second is deliberate: the lookup test compares founded_at exactly, so a fraction
    // lost on the way through the store would show.
    family.founded_at = at("2026-03-01T10:00:00.250Z");
    family.consensus_protocol = "majority";
    // The two members differ in role and joining second, so a roster that swapped them or dropped
    // a field could not pass.
    family.members.push_back({"m1", at("2026-03-01T10:00:01Z"), std::string("founder")});
    family.members.push_back({"m2", at("2026-03-01T10:00:02Z"), std::nullopt});
    directory_.put_family_local(family);
  }

  // Members are initialised in declaration order, and directory_ is built from store_, so store_
  // has to stay first.
  std::shared_ptr<SqliteBackend> store_;
  SqliteDirectory directory_;
};

TEST_F(ProvidedOperationsTest, ActiveRosterOfAStoredFamilyFoldsItsMembers) {
  const auto members = directory_.active_family_members("fam-1");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key_id, "m1");
  EXPECT_EQ(members[1].key_id, "m2");

  // The same fold reached through the cohort-neutral call: m1 keeps its role and m2 its joining
  // time, which the key id checks above do not cover.
  const auto roster = directory_.active_members(RosteredCohort::family, "fam-1");
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].role, std::optional<std::string>("founder"));
  EXPECT_EQ(roster[1].joined_at, at("2026-03-01T10:00:02Z"));

  const auto keys = directory_.active_member_keys(RosteredCohort::family, "fam-1");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].key_id, "m2");
}

// Two answers to an unknown group are kept apart: the roster read throws, since an empty list
// could pass for a group without members, while the lookup returns nullopt.
TEST_F(ProvidedOperationsTest, UnknownGroupsAreRefusedOrAbsent) {
  try {
    directory_.active_family_members("fam-nope");
    ADD_FAILURE() << "answered";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
  }
  EXPECT_EQ(directory_.lookup_group(RosteredCohort::family, "fam-nope"), std::nullopt);
  EXPECT_EQ(directory_.lookup_group(RosteredCohort::self, "nobody"), std::nullopt);
  EXPECT_EQ(directory_.lookup_group(RosteredCohort::community, "room-nope"), std::nullopt);
}

TEST_F(ProvidedOperationsTest, LookupGroupCarriesOnlyTheUniformFields) {
  const auto family = directory_.lookup_group(RosteredCohort::family, "fam-1");
  ASSERT_TRUE(family);
  EXPECT_EQ(family->cohort, RosteredCohort::family);
  EXPECT_EQ(family->name, std::optional<std::string>("The fam-1"));
  EXPECT_EQ(family->consensus_protocol, std::optional<std::string>("majority"));
  EXPECT_EQ(family->founded_at, at("2026-03-01T10:00:00.250Z"));

  // A self group is answered from the key record of m1 alone, so the name, protocol and founding
  // time are all empty.
  const auto self = directory_.lookup_group(RosteredCohort::self, "m1");
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, (records::GroupRef{RosteredCohort::self, "m1", std::nullopt, std::nullopt,
                                      std::nullopt}));
}

TEST_F(ProvidedOperationsTest, AMemberWithoutAKeyRowRefusesTheKeyListing) {
  // A roster member whose key row went missing must never shrink a quorum's key set.
  store_->run_writer_task([](Connection& db) {
    db.execute_batch("PRAGMA foreign_keys = OFF; DELETE FROM federation_keys WHERE key_id = 'm2'");
  });
  try {
    directory_.active_member_keys(RosteredCohort::family, "fam-1");
    ADD_FAILURE() << "answered";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    // The full text is pinned, so the message has to keep naming the operation, the member and the
    // family.
    EXPECT_STREQ(error.what(),
                 "invalid argument: active_member_keys: roster member m2 of family fam-1 has no "
                 "federation_keys row (broken roster \u2014 refusing to undercount a quorum)");
  }
}

TEST_F(ProvidedOperationsTest, ReplicatedAccordEvidenceNeedsDeclaredSeats) {
  // This build declares no accord-holder seat, so no bundle can reach a majority here; the
  // refusal comes before anything is stored.
  records::AccordQuorumEvidence evidence;
  // Only the proposal and the evidence time are filled in; the other fields keep their defaults,
  // as the refusal does not depend on them.
  evidence.proposal = {"fam-accord", records::AccordAction::fire, "nonce-1",
                       "2026-04-01T00:00:00Z", "prior", "payload"};
  evidence.evidence_at = at("2026-03-02T00:00:00Z");
  try {
    directory_.apply_replicated_accord_evidence(evidence);
    ADD_FAILURE() << "admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_no_constitutional_root_yet") << error.what();
  }
  // A nullopt start puts no lower bound on the listing, so an empty result shows that the refused
  // bundle left no row.
  EXPECT_TRUE(directory_.list_signed_accord_quorum_evidence_since(std::nullopt, 10).empty());
}

}  // namespace
}  // namespace fenra::store::sqlite
