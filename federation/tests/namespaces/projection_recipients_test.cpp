// Who may learn of a held record: the publisher's standing and the recipient verdict, read over
// a scripted directory that counts its reads, so the read-free cases show they read nothing and
// every failed read shows it withholds rather than judging the peer outside.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/audience/audience_nodes.hpp"
#include "fenra/federation/namespaces/projection_recipients.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::namespaces {
namespace {

using admission::kHeldContentKind;
using admission::ProjectionKind;
using B = RecipientBasis;

// Keys: "canon" (canonical), "attester" (infra:attest), "both" (both roles), "owner" (a
// person), "node-a" and "node-b" (nodes). The family "fam" has members node-a and "person-c";
// "fam-empty" has none; a group in `failing` fails every read of it. Reads are recorded in order.
class Directory : public fenra::testing::UnscriptedDirectory {
 public:
  // Mutable because the overridden lookups are const. Each recording lookup pushes its entry
  // before it can throw, so a failed read is listed as well.
  mutable std::vector<std::string> reads;
  // Consulted by lookup_public_key and active_family_members, so one name can stand for a key or
  // for a family.
  std::set<std::string> failing;
  // Makes the canonical withdrawal lookup throw for whichever key is asked.
  bool canonical_read_fails = false;
  // A countdown of successful family reads. With 1, the first read passes and lowers it to 0, and
  // from then on each family read throws. The value -1 meets neither the test for 0 nor the one
  // for a positive count, so it stays as it is.
  mutable int family_reads_before_failure = -1;  // -1: never fails

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    reads.push_back("key:" + std::string(key));
    // Throwing and returning nullopt are different answers: the first is a read that failed, the
    // second a key that does not exist. The tests below depend on callers keeping them apart.
    if (failing.contains(std::string(key))) throw std::runtime_error("key table locked");
    records::KeyRecord record;
    record.key_id = std::string(key);
    if (key == "canon") {
      record.identity_type = "canonical";
    } else if (key == "attester") {
      record.roles = {"infra:attest"};
    } else if (key == "both") {
      record.identity_type = "canonical";
      record.roles = {"infra:attest"};
    } else if (key == "node-a" || key == "node-b") {
      record.identity_type = "node";
    } else if (key == "owner" || key == "person-c") {
      record.identity_type = "person";
    } else {
      return std::nullopt;
    }
    return record;
  }
  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view key) const override {
    reads.push_back("canonical-withdrawal:" + std::string(key));
    if (canonical_read_fails) throw std::runtime_error("withdrawals unreadable");
    // No withdrawal is ever on record, so the canonical identity and the role stay in force for
    // the keys that have them.
    return std::nullopt;
  }
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(
      std::string_view role, std::string_view key) const override {
    // The HoldingsAuthority test counts entries by the "role-withdrawal:" prefix, so the wording
    // matters.
    reads.push_back("role-withdrawal:" + std::string(role) + ":" + std::string(key));
    return std::nullopt;
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view family) const override {
    reads.push_back("family:" + std::string(family));
    if (failing.contains(std::string(family)) || family_reads_before_failure == 0) {
      throw std::runtime_error("family table locked");
    }
    if (family_reads_before_failure > 0) --family_reads_before_failure;
    std::vector<records::FamilyMember> members;
    // Other family names give an empty roster, not an error. That is why "fam-empty" and "cohort"
    // need no setup.
    if (family == "fam") {
      for (const char* key : {"node-a", "person-c"}) {
        records::FamilyMember m;
        m.key_id = key;
        members.push_back(m);
      }
    }
    return members;
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view community) const override {
    // Every community is empty here, but the read is recorded, so a test can tell that it took
    // place.
    reads.push_back("community:" + std::string(community));
    return {};
  }
  // This lookup and the ones after it leave no entry in `reads`. A test that wants to see them in
  // the order of reads has to add the recording first.
  std::vector<records::IdentityOccurrence> active_identity_occurrences_for(
      std::string_view) const override {
    return {};
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    return {};
  }
};

std::size_t warnings(const base::log::Capture& capture) {
  // Held in a local so that begin and end belong to the same list. Only warnings under the
  // namespace target count; those of other targets are left out.
  const auto events = capture.events();
  return std::count_if(events.begin(), events.end(), [](const base::log::Event& e) {
    return e.level == base::log::Level::kWarn && e.target == kNamespaceTarget;
  });
}

TEST(ParseProjectionAudience, OnlyTheWholeExactWordNamesARosteredCohort) {
  EXPECT_EQ(parse_projection_audience("self"), ProjectionAudience(records::RosteredCohort::self));
  EXPECT_EQ(parse_projection_audience("affiliations"),
            ProjectionAudience(records::RosteredCohort::affiliations));
  // Anything else is kept word for word as a NamedAudience, neither trimmed nor folded: "Family"
  // differs by case and "self " by one blank. The empty string is kept too, and "federation" and
  // "species" are scopes without being rostered cohorts.
  for (std::string_view word : {"", "Family", "community-x", "self ", "federation", "species"}) {
    EXPECT_EQ(parse_projection_audience(word), ProjectionAudience(NamedAudience{std::string(word)}))
        << '"' << word << '"';
  }
}

TEST(HoldingsAuthority, CanonicalIsAskedFirstAndAFailedReadIsNeverAPlainProducer) {
  Directory directory;
  EXPECT_EQ(holdings_authority(directory, "both"), kInfrastructurePublisher);
  // "both" would qualify by either role, so the answer alone does not show which was asked first;
  // the absence of role reads does. The count has to come before the next calls, because `reads`
  // keeps growing over the whole test.
  EXPECT_EQ(std::count_if(directory.reads.begin(), directory.reads.end(),
                          [](const std::string& r) { return r.starts_with("role-withdrawal:"); }),
            0);  // settled by the canonical check alone
  EXPECT_EQ(holdings_authority(directory, "attester"), kInfrastructurePublisher);
  EXPECT_EQ(holdings_authority(directory, "owner"), kPlainProducer);
  // A key that is not on record is an ordinary answer, unlike a read that fails.
  EXPECT_EQ(holdings_authority(directory, "no-such-key"), kPlainProducer);
  // The canonical check's failure is the answer, even for a key that holds infra:attest.
  directory.canonical_read_fails = true;
  // This key also holds infra:attest, so falling back to the role after the failure would return
  // kInfrastructurePublisher and hide it.
  EXPECT_THROW(holdings_authority(directory, "both"), std::runtime_error);
  // Cleared so that the next throw can come only from the key lookup.
  directory.canonical_read_fails = false;
  directory.failing.insert("attester");
  EXPECT_THROW(holdings_authority(directory, "attester"), std::runtime_error);
}

TEST(ResolveProjectionRecipients, ReadFreeCasesAreSettledBeforeAnyDirectoryRead) {
  struct Case {
    ProjectionKind kind;
    std::string_view scope;
    std::string_view group;
    std::uint8_t standing;
    // In these tables {true, false} is a peer outside an audience that was resolved, while {false,
    // false} means the record is withheld without judging the peer.
    ProjectionRecipients want;
    std::size_t warned;
  };
  // Standing matters for "federation": an infrastructure publisher reaches everyone and a plain
  // producer no one. "species" is withheld even from the former. The two kinds with number 4 are
  // withheld with no basis at all. For the prefixed group ids the prefix is enough, as "cohort:"
  // with nothing after it shows, and these are the rows that warn.
  const std::vector<Case> cases = {
      {kHeldContentKind, "federation", "", kInfrastructurePublisher, {true, true, B::unbounded}, 0},
      {kHeldContentKind, "federation", "", kPlainProducer, {false, false, B::no_roster_for_scope}, 0},
      {kHeldContentKind, "species", "g", kInfrastructurePublisher,
       {false, false, B::no_roster_for_scope}, 0},
      {kHeldContentKind, "biosphere", "g", kPlainProducer, {false, false, B::no_roster_for_scope}, 0},
      {{4, "trace:complete:v1"}, "species", "g", kPlainProducer, {false, false, std::nullopt}, 0},
      {{4, "scores:x:v1"}, "community", "g", kPlainProducer, {false, false, std::nullopt}, 0},
      // Scope-address-table ids, for every rostered cohort, self included.
      {kHeldContentKind, "family", "cohort:", kPlainProducer,
       {false, false, B::group_id_not_federation_keyed}, 1},
      {kHeldContentKind, "self", "cohort:owner", kPlainProducer,
       {false, false, B::group_id_not_federation_keyed}, 1},
      {{0, {}}, "community", "av-stream:s1", kPlainProducer,
       {false, false, B::group_id_not_federation_keyed}, 1},
  };
  for (const Case& c : cases) {
    // The cast is needed because a std::uint8_t would be printed as a character.
    SCOPED_TRACE(::testing::Message() << c.scope << " " << c.group << " " << int(c.standing));
    // A new capture and directory for each row, so that neither warnings nor reads carry over from
    // the row before.
    base::log::Capture capture;
    Directory directory;
    EXPECT_EQ(resolve_projection_recipients(c.kind, directory, c.scope, c.group, "node-a", false,
                                            c.standing),
              c.want);
    EXPECT_TRUE(directory.reads.empty());
    EXPECT_EQ(warnings(capture), c.warned);
  }
}

TEST(ResolveProjectionRecipients, RosterAndAudienceReadsJudgeThePeerOrWithhold) {
  struct Case {
    std::string_view name;
    ProjectionKind kind;
    std::string_view scope;
    std::string_view group;
    std::string_view peer;
    ProjectionRecipients want;
    std::size_t warned;
    // The reads in order. An empty list means that the row does not check them, not that there
    // were none.
    std::vector<std::string> reads;
  };
  // Row kinds need one roster read. Held content needs the same roster read and then the
  // audience's own, which is why "no colon" lists "family:cohort" twice. An empty roster still
  // counts as resolved, so its peer is outside and not withheld. "person-c" shows the difference
  // between the two sets: it is on the roster of "fam", which suffices for a row, but it is no
  // node, so held content does not reach it.
  const std::vector<Case> cases = {
      // Prefixes without their colon are federation ids: they go on to the reads.
      {"no colon", kHeldContentKind, "family", "cohort", "node-a",
       {true, false, B::cohort_roster}, 0, {"family:cohort", "family:cohort"}},
      // A row kind: the roster's keys are the set, compared exactly.
      {"row member", {0, {}}, "family", "fam", "person-c", {true, true, B::own_roster}, 0,
       {"family:fam"}},
      {"row non-member", {0, {}}, "family", "fam", "Person-c", {true, false, B::own_roster}, 0,
       {"family:fam"}},
      {"row empty roster", {1, {}}, "community", "fam-empty", "node-a",
       {true, false, B::cohort_roster}, 0, {"community:fam-empty"}},
      // Held content: the audience's nodes are the set, not the roster's keys.
      {"held node member", kHeldContentKind, "family", "fam", "node-a",
       {true, true, B::cohort_roster}, 0, {}},
      {"held person member", kHeldContentKind, "family", "fam", "person-c",
       {true, false, B::cohort_roster}, 0, {}},
      {"held empty node set", kHeldContentKind, "family", "fam-empty", "node-a",
       {true, false, B::cohort_roster}, 0, {}},
      // An unbounded audience takes any peer.
      {"held everyone", kHeldContentKind, "community", audience::kBuiltInCommunityKeyId,
       "stranger", {true, true, B::cohort_roster}, 0, {}},
      // Self: an unknown owner key withholds without a line; a known one goes on.
      {"self unknown", kHeldContentKind, "self", "ghost", "node-a",
       {false, false, B::group_unresolvable}, 0, {"key:ghost"}},
      {"self lookup fails", kHeldContentKind, "self", "locked", "node-a",
       {false, false, B::group_unresolvable}, 0, {"key:locked"}},
      // A failed roster read withholds and never reaches the audience read.
      {"roster fails", kHeldContentKind, "family", "locked", "node-a",
       {false, false, B::group_unresolvable}, 1, {"family:locked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    Directory directory;
    // One name serves both failures: as an owner key under "self" and as a family under "family".
    directory.failing = {"locked"};
    EXPECT_EQ(resolve_projection_recipients(c.kind, directory, c.scope, c.group, c.peer, false,
                                            kPlainProducer),
              c.want);
    // Both failures withhold with the same basis, but only the roster failure adds a warning under
    // this target; the failed owner lookup does not.
    EXPECT_EQ(warnings(capture), c.warned);
    if (!c.reads.empty()) EXPECT_EQ(directory.reads, c.reads);
  }
}

TEST(ResolveProjectionRecipients, AFailedAudienceReadWithholdsWithItsOwnWarning) {
  base::log::Capture capture;
  Directory directory;
  // Listing "fam" in `failing` would not do, since the first read would fail already and the
  // audience read would never be reached.
  directory.family_reads_before_failure = 1;  // the roster read passes, the audience read fails
  // With working reads the same arguments give {true, true}, as the row "held node member" shows,
  // so the verdict here comes from the failure alone.
  EXPECT_EQ(resolve_projection_recipients(kHeldContentKind, directory, "family", "fam", "node-a",
                                          false, kPlainProducer),
            (ProjectionRecipients{false, false, B::group_unresolvable}));
  // The list is kept in a local because `found` points into it.
  const auto events = capture.events();
  const auto found = std::find_if(events.begin(), events.end(), [](const base::log::Event& e) {
    return e.message ==
           "resolve_projection_recipients: audience read failed \u2014 WITHHOLDING (an "
           "advertisement gate never fails open)";
  });
  // Fatal, since the loop below dereferences `found`.
  ASSERT_NE(found, events.end());
  std::vector<std::string> names;
  for (const auto& field : found->fields) names.push_back(field.name);
  // The vectors are compared in order, so moving a field in the log call fails here too. The
  // values of the fields are not checked.
  EXPECT_EQ(names, (std::vector<std::string>{"cohort_scope", "group_key_id", "peer_key_id", "error"}));
}

TEST(RecipientBasis, TextsAreTheWordsCallersPrint) {
  // Callers print these words, so a renamed enumerator must keep its text. The loop sees only the
  // rows listed: a new basis needs its own.
  const std::vector<std::pair<B, std::string_view>> texts = {
      {B::own_roster, "own_roster"},
      {B::cohort_roster, "cohort_roster"},
      {B::unbounded, "unbounded"},
      {B::no_roster_for_scope, "no_roster_for_scope"},
      {B::group_unresolvable, "group_unresolvable"},
      {B::group_id_not_federation_keyed, "group_id_not_federation_keyed"},
  };
  for (const auto& [basis, text] : texts) EXPECT_EQ(basis_text(basis), text);
}

}  // namespace
}  // namespace fenra::federation::namespaces
