// The cohort-scope gate over a directory whose groups, rosters and principals live in plain
// maps: which writes are admitted, which refusal each wrong one gets (with its text and its one
// WARN event), what the gate reads for each scope, and that directory failures pass unchanged
// with no event. The pure verdict is checked on its own below.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::write_scope {
namespace {

using records::FederationError;
using Kind = ScopeRefusal::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Groups, active rosters, principals and key rows in maps; the group and principal reads are
// logged as "<read> <argument>", and a read named in `fail` throws a backend error.
class GroupDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // A key without an entry is its own principal. The transparent comparator, here and in the maps
  // below, lets a lookup take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> principals;
  std::map<std::string, records::Family, std::less<>> families;
  std::map<std::string, records::Community, std::less<>> communities;
  // Families and communities share this map by id; which kind of group an id is depends only on
  // the map above that holds it.
  std::map<std::string, std::vector<std::string>, std::less<>> rosters;
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::vector<records::Attestation> rows;
  // Names of reads, spelled as they are passed to `note`, for instance "lookup_family".
  std::set<std::string, std::less<>> fail;
  mutable std::vector<std::string> reads;

  std::string principal_of(std::string_view key) const override {
    // Noting comes first in each logged read, so a read that is made to fail is still counted and
    // returns nothing.
    note("principal_of", key);
    const auto it = principals.find(key);
    return it == principals.end() ? std::string(key) : it->second;
  }
  std::optional<records::Family> lookup_family(std::string_view id) const override {
    note("lookup_family", id);
    const auto it = families.find(id);
    // An absent group is nullopt, which the gate reports as unresolved. A group that is held but
    // has no members gives a different refusal.
    return it == families.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    note("lookup_community", id);
    const auto it = communities.find(id);
    return it == communities.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view id) const override {
    note("active_family_members", id);
    std::vector<records::FamilyMember> out;
    // Only the member's key is filled in, as the gate's decision in these tests rests on the key
    // alone.
    for (const std::string& key : roster(id)) out.push_back({key, {}, {}});
    return out;
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view id) const override {
    note("active_community_members", id);
    std::vector<records::CommunityMember> out;
    for (const std::string& key : roster(id)) out.push_back({key, {}, {}});
    return out;
  }
  // The owner-binding walk behind the principal: not logged.
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    std::vector<records::Attestation> out;
    for (const auto& row : rows) {
      // Matches on the attested side, so asking for "node-1" finds the binding that alice issued
      // for it.
      if (row.attested_key_id == key) out.push_back(row);
    }
    return out;
  }
  // Empty for every key, so the walk sees only the rows reached through `list_attestations_for`.
  std::vector<records::Attestation> list_attestations_by(std::string_view) const override {
    return {};
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // Records the read, then throws if its name is in `fail`. The error text is the read's name
  // followed by " failed", which the failure test compares exactly.
  void note(std::string_view read, std::string_view argument) const {
    reads.push_back(std::string(read) + " " + std::string(argument));
    if (fail.contains(read)) throw FederationError::backend(std::string(read) + " failed");
  }
  // An id with no roster gives an empty list, the same as a roster with nobody on it.
  std::vector<std::string> roster(std::string_view id) const {
    const auto it = rosters.find(id);
    return it == rosters.end() ? std::vector<std::string>{} : it->second;
  }
};

// Without a second argument the family is live; a given instant marks it dissolved.
records::Family family(std::string id, std::optional<base::Instant> dissolved_at = {}) {
  records::Family f;
  f.family_key_id = std::move(id);
  f.dissolved_at = dissolved_at;
  return f;
}

records::Community community(std::string id) {
  records::Community c;
  c.community_key_id = std::move(id);
  return c;
}

// alice is active in fam-a and com-c (bob's membership was revoked, so only the full member list
// names him); alice-phone acts for alice; dave-device is on fam-a's roster but acts for dave;
// node-1 acts for its owner alice through a live owner binding.
class CheckWriteScope : public ::testing::Test {
 protected:
  // Runs on a new fixture before each test, so groups added or failures set by one test don't
  // reach another.
  void SetUp() override {
    // fam-d is dissolved although its roster names alice, so its refusal can only come from the
    // dissolution and not from a missing membership.
    dir.families = {{"fam-a", family("fam-a")},
                    {"fam-d", family("fam-d", base::parse_rfc3339("2026-01-02T03:04:05.25Z"))}};
    dir.communities = {{"com-c", community("com-c")}, {"com-empty", community("com-empty")}};
    // fam-a lists dave-device but not dave. This sets apart a gate that compares the principal
    // from one that compares the raw key.
    dir.rosters = {{"fam-a", {"carol", "alice", "dave-device"}},
                   {"fam-d", {"alice"}},
                   {"com-c", {"alice"}},
                   {"com-empty", {}}};
    // node-1 is left out on purpose: it must reach alice through the binding below and not through
    // this map.
    dir.principals = {{"alice-phone", "alice"}, {"dave-device", "dave"}};
    // The owner's key row gives alice the identity type "user"; together with the binding it makes
    // up the data for node-1's case.
    records::KeyRecord user;
    user.key_id = "alice";
    user.identity_type = "user";
    dir.keys.emplace("alice", user);
    // The direction matters: the owner alice attests the node, and the purpose in the envelope
    // marks this delegation as an owner binding.
    records::Attestation binding;
    binding.attestation_id = "bind-1";
    binding.attesting_key_id = "alice";
    binding.attested_key_id = "node-1";
    binding.attestation_type = "delegates_to";
    binding.attestation_envelope =
        base::json::Object{{"delegation_purpose", base::json::Value("owner_binding")}};
    binding.asserted_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    dir.rows.push_back(binding);
  }

  GroupDirectory dir;
};

// At most one of the two is set. A scope refusal and any other error are checked differently,
// since only the first is expected to log an event.
struct Outcome {
  // Admitted when both are empty.
  std::optional<Kind> refusal;
  std::string error_token;  // a non-refusal error's kind token
};

// `reads` is the exact sequence of logged reads, so a case fails on an extra or reordered read
// even when its outcome is right.
struct Case {
  const char* name;
  const char* key;
  const char* scope;
  std::optional<std::string> group;
  Outcome outcome;
  std::vector<std::string> reads;
};

// The table shows how far the gate goes. The open scopes and unknown words read nothing; a missing
// group is refused after the principal is resolved; an unheld or dissolved group stops after its
// lookup; only a live group has its roster read. A family id claimed as a community is unresolved,
// because each scope looks only among its own kind of group.
TEST_F(CheckWriteScope, DecidesEachScopeFromThePrincipalAndTheActiveRoster) {
  const Case cases[] = {
      {"self with a group", "anyone", "self", "fam-a", {}, {}},
      {"federation with an unheld group", "anyone", "federation", "nowhere", {}, {}},
      {"species", "anyone", "species", std::nullopt, {}, {}},
      {"biosphere", "anyone", "biosphere", "fam-a", {}, {}},
      {"capitalised word", "alice", "Family", "fam-a", {Kind::InvalidCohortScope, ""}, {}},
      {"padded word", "alice", " family", "fam-a", {Kind::InvalidCohortScope, ""}, {}},
      {"empty word", "alice", "", std::nullopt, {Kind::InvalidCohortScope, ""}, {}},
      {"family member", "alice", "family", "fam-a", {}, {"principal_of alice", "lookup_family fam-a", "active_family_members fam-a"}},
      {"family without a group", "alice", "family", std::nullopt, {Kind::NoFamilyMembership, ""}, {"principal_of alice"}},
      {"community without a group", "alice", "community", std::nullopt, {Kind::NoCommunityMembership, ""}, {"principal_of alice"}},
      {"family not held", "alice", "family", "fam-x", {Kind::MembershipUnresolved, ""}, {"principal_of alice", "lookup_family fam-x"}},
      {"family id held only as a community", "alice", "family", "com-c", {Kind::MembershipUnresolved, ""}, {"principal_of alice", "lookup_family com-c"}},
      {"community not held", "alice", "community", "fam-a", {Kind::MembershipUnresolved, ""}, {"principal_of alice", "lookup_community fam-a"}},
      {"dissolved family listing the principal", "alice", "family", "fam-d", {std::nullopt, "federation_group_dissolved"}, {"principal_of alice", "lookup_family fam-d"}},
      {"affiliations decided by the community roster", "alice", "affiliations", "com-c", {}, {"principal_of alice", "lookup_community com-c", "active_community_members com-c"}},
      {"community member", "alice", "community", "com-c", {}, {"principal_of alice", "lookup_community com-c", "active_community_members com-c"}},
      {"device whose principal is listed", "alice-phone", "family", "fam-a", {}, {"principal_of alice-phone", "lookup_family fam-a", "active_family_members fam-a"}},
      {"node acting for its owner", "node-1", "community", "com-c", {}, {"principal_of node-1", "lookup_community com-c", "active_community_members com-c"}},
      {"listed key whose principal is not", "dave-device", "family", "fam-a", {Kind::NoFamilyMembership, ""}, {"principal_of dave-device", "lookup_family fam-a", "active_family_members fam-a"}},
      {"revoked member", "bob", "family", "fam-a", {Kind::NoFamilyMembership, ""}, {"principal_of bob", "lookup_family fam-a", "active_family_members fam-a"}},
      {"member of another family", "carol", "community", "com-c", {Kind::NoCommunityMembership, ""}, {"principal_of carol", "lookup_community com-c", "active_community_members com-c"}},
      {"empty roster", "alice", "affiliations", "com-empty", {Kind::NoCommunityMembership, ""}, {"principal_of alice", "lookup_community com-empty", "active_community_members com-empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by the whole table, so the log must be emptied for each case.
    dir.reads.clear();
    // The view points into the case's own string, which outlives the call.
    const std::optional<std::string_view> group =
        c.group ? std::optional<std::string_view>(*c.group) : std::nullopt;
    // A new capture for each case keeps the event count below limited to this one call.
    base::log::Capture capture;
    try {
      dir.check_write_scope(c.key, "put_attestation", c.scope, group);
      // Reached only when the call didn't throw, so it fails exactly when the case expected a
      // refusal or an error.
      EXPECT_FALSE(c.outcome.refusal || !c.outcome.error_token.empty()) << "admitted";
    } catch (const FederationError& error) {
      if (c.outcome.refusal) {
        // An assertion and not an expectation, because the next line dereferences the refusal,
        // which only this kind of error carries.
        ASSERT_EQ(error.kind_token(), "federation_write_scope_refused") << error.what();
        const ScopeRefusal refusal = error.get<records::federation_error::WriteScopeRefused>()->refusal;
        EXPECT_EQ(refusal.kind, *c.outcome.refusal);
        EXPECT_EQ(std::string(error.what()),
                  "write-path cohort_scope refused: " + scope_refusal_text(refusal));
        if (refusal.kind == Kind::InvalidCohortScope) {
          // The word is echoed exactly as given, without trimming or folding. For " family" the
          // text ends in a colon and two spaces before the word.
          EXPECT_EQ(refusal.cohort_scope, c.scope);
          EXPECT_EQ(std::string(error.what()),
                    std::string("write-path cohort_scope refused: cohort_scope label is not in "
                                "the closed MRG vocabulary: ") + c.scope);
        }
      } else {
        // A dissolved family is an error of its own kind and not a scope refusal, which is also
        // why it logs nothing below.
        EXPECT_EQ(error.kind_token(), c.outcome.error_token) << error.what();
      }
    }
    EXPECT_THAT(dir.reads, ElementsAreArray(c.reads));

    // One WARN event per refused call, none otherwise.
    const std::vector<base::log::Event> events = capture.events();
    // Covers admitted calls as well as the dissolved family: neither may leave an event.
    if (!c.outcome.refusal) {
      EXPECT_THAT(events, IsEmpty());
      continue;
    }
    // Must stop here on a wrong count, as the next line takes the first event.
    ASSERT_EQ(events.size(), 1u);
    const base::log::Event& event = events[0];
    EXPECT_EQ(event.level, base::log::Level::kWarn);
    EXPECT_EQ(event.target, "fenra_persist::federation");
    // Only an unresolved membership is worded as retryable, since the roster may still arrive; the
    // other refusals share the plain message.
    const bool unresolved = *c.outcome.refusal == Kind::MembershipUnresolved;
    EXPECT_EQ(event.message,
              unresolved ? "fenra-persist: write-path cohort_scope refused (AV-45): the claimed "
                           "cohort's roster is not held here yet — retryable"
                         : "fenra-persist: write-path cohort_scope refused (AV-45)");
    // A named group is shown in quotes and a missing one as a bare none, so a group whose id is
    // "none" would still be told apart.
    const std::string target = c.group ? "\"" + *c.group + "\"" : "none";
    // The fields are compared in order. The scope is the caller's raw word, even when it is not a
    // known one, and the reason is the label of the refusal's kind.
    EXPECT_THAT(event.fields,
                ElementsAre(base::log::EventField{"metric", "persist_refused_write_scope_total"},
                            base::log::EventField{"write_path", "put_attestation"},
                            base::log::EventField{"scope", c.scope},
                            base::log::EventField{"reason", std::string(scope_refusal_label(
                                                                ScopeRefusal{*c.outcome.refusal, {}}))},
                            base::log::EventField{"target", target}));
  }
}

// The instant is printed with three decimals, so the stored .25 seconds must appear as .250.
TEST_F(CheckWriteScope, TheDissolvedFamilyErrorNamesTheFamilyAndItsInstant) {
  try {
    dir.check_write_scope("alice", "put_attestation", "family", "fam-d");
    ADD_FAILURE() << "admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(std::string(error.what()),
              "family \"fam-d\" was dissolved at 2026-01-02 03:04:05.250 UTC (FenraPersist#956): "
              "a dissolved group admits no further change and no row placed at it");
  }
}

// A failing read comes back unchanged, before any later read and with no refusal event.
TEST_F(CheckWriteScope, DirectoryFailuresPassUnchangedWithoutAnEvent) {
  // `reads` counts the failing read too: the principal is read first, the group second and the
  // roster third, so a failing roster gives 3.
  const struct {
    const char* failing;
    const char* scope;
    std::optional<std::string> group;
    std::size_t reads;
  } cases[] = {
      {"principal_of", "family", std::nullopt, 1},  // a resolution error wins over no group
      {"principal_of", "community", "com-c", 1},
      {"lookup_family", "family", "fam-a", 2},
      {"lookup_community", "affiliations", "com-c", 2},
      {"active_family_members", "family", "fam-a", 3},
      {"active_community_members", "community", "com-c", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // Replaces the whole set, so the read that failed in the previous case works again.
    dir.fail = {c.failing};
    dir.reads.clear();
    base::log::Capture capture;
    const std::optional<std::string_view> group =
        c.group ? std::optional<std::string_view>(*c.group) : std::nullopt;
    try {
      dir.check_write_scope("alice", "put_attestation", c.scope, group);
      ADD_FAILURE() << "admitted";
    } catch (const FederationError& error) {
      // The backend error must not turn into a refusal: a caller could otherwise take a broken
      // directory for a missing membership.
      EXPECT_EQ(error.kind_token(), "federation_backend");
      EXPECT_EQ(std::string(error.what()), std::string("backend: ") + c.failing + " failed");
    }
    // The failing read is the last one; a higher count would mean the gate had carried on after
    // the error.
    EXPECT_EQ(dir.reads.size(), c.reads);
    EXPECT_THAT(capture.events(), IsEmpty());
  }
}

// A refusal for an unheld group succeeds once the group and a roster naming the principal
// arrive: the gate keeps nothing between calls.
TEST_F(CheckWriteScope, AnUnresolvedMembershipSucceedsOnceTheRosterArrives) {
  // fam-new is in no map yet, so this call stops at the family lookup.
  EXPECT_THROW(dir.check_write_scope("alice", "put_attestation", "family", "fam-new"),
               FederationError);
  // Both entries are needed: with the family alone, the roster would be empty and alice refused as
  // a non-member.
  dir.families.emplace("fam-new", family("fam-new"));
  dir.rosters["fam-new"] = {"alice"};
  EXPECT_NO_THROW(dir.check_write_scope("alice", "put_attestation", "family", "fam-new"));
}

// Checks the pure decision, which sees only the writer's sets and no directory. It therefore can't
// tell an unheld group from one the writer is not in: "family" with com-c is `NoFamilyMembership`
// here but `MembershipUnresolved` through the gate.
TEST(WriteScopeVerdict, ReadsOnlyTheSetsOfTheNamedScope) {
  // Named twice to show that the writer's families are held as a set.
  const std::vector<std::string> fams = {"fam-a", "fam-a"};
  const std::vector<std::string> coms = {"com-c"};
  const WriterScope writer = writer_scope_with_memberships("dev", "alice", fams, coms);
  EXPECT_THAT(writer.families, ElementsAre("fam-a"));
  // Both the principal and the key are kept, in sorted order; when they are equal, as in the next
  // check, only one remains.
  EXPECT_THAT(writer.identities, ElementsAre("alice", "dev"));
  EXPECT_THAT(writer_scope_without_memberships("k", "k").identities, ElementsAre("k"));

  // An unset `refusal` means admitted. "affiliations" is decided by the communities, so com-c
  // passes and fam-a doesn't, and "FAMILY" is refused even though the group is one the writer
  // belongs to.
  const struct {
    const char* scope;
    std::optional<std::string_view> group;
    std::optional<Kind> refusal;
  } cases[] = {
      {"self", std::nullopt, std::nullopt},
      {"federation", "fam-x", std::nullopt},
      {"family", "fam-a", std::nullopt},
      {"family", "com-c", Kind::NoFamilyMembership},
      {"family", std::nullopt, Kind::NoFamilyMembership},
      {"community", "com-c", std::nullopt},
      {"affiliations", "com-c", std::nullopt},
      {"affiliations", "fam-a", Kind::NoCommunityMembership},
      {"FAMILY", "fam-a", Kind::InvalidCohortScope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    const std::optional<ScopeRefusal> refusal = write_scope_verdict(writer, c.scope, c.group);
    // Has to hold before the kinds are compared, since the expected one is dereferenced whenever a
    // refusal came back.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->kind, *c.refusal);
    }
  }
}

// Covers kinds that the gate's cases above never produce, such as `WrongIdentity` and
// `BoundaryAuthFailed`. Only `InvalidCohortScope` is given a word, and its text ends with it.
TEST(WriteScopeVerdict, EveryRefusalHasItsLabelAndText) {
  const struct {
    ScopeRefusal refusal;
    const char* label;
    const char* text;
  } cases[] = {
      {{Kind::WrongIdentity, {}}, "scope_wrong_identity", "caller identity does not match emitter identity for self-scoped row"},
      {{Kind::NoFamilyMembership, {}}, "scope_no_family_membership", "caller's identity is not a member of any family containing the emitter's identity"},
      {{Kind::NoCommunityMembership, {}}, "scope_no_community_membership", "caller's identity is not a member of any community containing the emitter's identity"},
      {{Kind::BoundaryAuthFailed, {}}, "scope_boundary_auth_failed", "occurrence_key_id could not be resolved to an admission"},
      {{Kind::UnauthenticatedSuppressedCohort, {}}, "scope_unauthenticated_suppressed_cohort", "unauthenticated caller cannot read structurally-invisible cohort scopes"},
      {{Kind::InvalidCohortScope, "Family"}, "scope_invalid_cohort_scope", "cohort_scope label is not in the closed MRG vocabulary: Family"},
      {{Kind::MembershipUnresolved, {}}, "scope_membership_unresolved", "the claimed cohort's roster is not held here yet; membership is unresolved (retryable)"},
      {{Kind::MinorOwnerBindingAtFederation, {}}, "scope_minor_owner_binding_at_federation", "a minor's owner-binding cannot be announced: cohort_scope federation is refused (VR 5.4.6 / VR 3.4.13 Q5); hold it at self"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_refusal_label(c.refusal), c.label);
    EXPECT_EQ(scope_refusal_text(c.refusal), c.text);
  }
  // "affiliations" parses to its own value although the gate decides it by the community roster,
  // so the two scopes stay distinct after parsing.
  EXPECT_EQ(parse_cohort_scope("affiliations"), CohortScope::affiliations);
  // Parsing is case-sensitive and reports an unknown word as nullopt, not as an error.
  EXPECT_EQ(parse_cohort_scope("Self"), std::nullopt);
}

}  // namespace
}  // namespace fenra::federation::write_scope

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
