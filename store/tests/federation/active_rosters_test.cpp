/*
 * Checks how the active roster of a family or community is computed from its stored record
 * together with membership widenings and revocations, and how a member is added against that
 * roster. The first case stores the same families in a scripted map directory and in a SQLite
 * store and expects equal answers from both. The later cases use the scripted directory, whose
 * rows, recorded reads and puts and failing operations are plain fields that a case sets before a
 * call and inspects after it. Puts are recorded apart from the rows it serves, so a case copies a
 * put into the widenings before it tries a repetition.
 */
#include "fenra/federation/roster/active_rosters.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/roster/member_additions.hpp"
#include "federation/tests/roster/roster_test_support.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::federation::roster {
namespace {

using records::FederationError;
using test::at;

// One second after the founding instant that family() sets, and a month before kT1, so a roster
// read at kJoined has the members but not yet a revocation dated kT1.
const base::Instant kJoined = at("2026-03-01T10:00:01Z");
const base::Instant kT1 = at("2026-04-01T00:00:00Z");
// Still ahead of the clock, so a dissolution at this instant has not happened when the current
// roster is asked for.
const base::Instant kFar = at("2099-01-01T00:00:00Z");

// The order of the keys matters: the first one becomes the founder and the rest carry no role.
// With {"m2", "m1", "m3"} the founder is m2, and an empty list gives a family without members.
records::Family family(std::string key, std::vector<std::string> members) {
  records::Family out;
  out.family_key_id = std::move(key);
  out.family_name = "The " + out.family_key_id;
  out.founded_at = at("2026-03-01T10:00:00Z");
  out.consensus_protocol = "majority";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out.members.push_back(
        {members[i], kJoined, i == 0 ? std::optional<std::string>("founder") : std::nullopt});
  }
  return out;
}

// Keeps order and duplicates, so a comparison on the result checks the roster's order as well as
// who is on it.
std::vector<std::string> keys_of(const std::vector<records::FamilyMember>& roster) {
  std::vector<std::string> out;
  for (const auto& m : roster) out.push_back(m.key_id);
  return out;
}

// Turns a refusal into text that can be compared. Another exception type is not caught and fails
// the case, and "no error" keeps a call that unexpectedly succeeds from matching an expected
// message.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& e) {
    return e.what();
  }
  return "no error";
}

// Where the rows live: the scripted maps, or a real SQLite store written through its own
// operations. The cases below run on both.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<FederationDirectory>(const std::vector<records::Family>&)> make;
};

const Backend kBackends[] = {
    {"scripted",
     [](const std::vector<records::Family>& families) -> std::unique_ptr<FederationDirectory> {
       auto dir = std::make_unique<test::MapDirectory>();
       for (const auto& f : families) dir->families[f.family_key_id] = f;
       return dir;
     }},
    {"sqlite",
     [](const std::vector<records::Family>& families) -> std::unique_ptr<FederationDirectory> {
       auto backend = store::sqlite::key_test::memory_store();
       // Key records go in before the families, so every member the families below name has one by
       // the time put_family_local runs.
       for (const char* key : {"m1", "m2", "m3"})
         store::sqlite::key_test::seed(*backend, store::sqlite::key_test::key_record(key, "user"));
       auto dir = std::make_unique<store::sqlite::SqliteDirectory>(backend);
       for (const auto& f : families) dir->put_family_local(f);
       return dir;
     }},
};

TEST(ActiveFamilyMembersTest, StoredFamiliesAnswerAlikeOnEveryBackend) {
  records::Family dissolved_later = family("fam-gone", {"m1", "m2"});
  dissolved_later.dissolved_at = kFar;  // in the future: still empties the roster
  // "fam" lists m2 ahead of m1, so a backend that returned members sorted by key would not match.
  const std::vector<records::Family> stored = {family("fam", {"m2", "m1", "m3"}), dissolved_later,
                                               family("fam-empty", {})};
  // A null error means a roster is expected; otherwise the whole message must match and active is
  // not looked at.
  struct Case {
    const char* key;
    std::vector<std::string> active;
    const char* error;
  };
  // Keys are compared with their case, so FAM does not find fam. The empty key is refused as
  // unknown like FAM, which leaves its message ending in a space.
  const Case cases[] = {
      {"fam", {"m2", "m1", "m3"}, nullptr},
      {"fam-gone", {}, nullptr},
      {"fam-empty", {}, nullptr},
      {"FAM", {}, "invalid argument: active_family_members names unknown family_key_id FAM"},
      {"", {}, "invalid argument: active_family_members names unknown family_key_id "},
  };
  test::ScriptedGovernance governance;
  for (const Backend& backend : kBackends) {
    const auto dir = backend.make(stored);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(backend.name) + " / " + c.key);
      if (c.error) {
        EXPECT_EQ(error_text([&] { active_family_members(*dir, c.key, governance); }), c.error);
      } else {
        const auto roster = active_family_members(*dir, c.key, governance);
        EXPECT_EQ(keys_of(roster), c.active);
        if (!roster.empty()) {
          EXPECT_EQ(roster[0].role, std::optional<std::string>("founder"));
        }
      }
    }
    // Neither backend was given a community, so "c" is unknown to both.
    EXPECT_EQ(error_text([&] { active_community_members(*dir, "c", governance); }),
              "invalid argument: active_community_members names unknown community_key_id c");
  }
}

class ActiveRosterTest : public ::testing::Test {
 protected:
  ActiveRosterTest() {
    dir_.families["fam"] = family("fam", {"m1", "m2"});
    records::Community c;
    c.community_key_id = "c";
    c.consensus_protocol = "majority";
    c.members = {{"a", kJoined, "founder"}, {"b", kJoined, std::nullopt}};
    // The subkind is a number, not the text "infrastructure", so c counts as an ordinary community
    // until a case replaces this blob.
    c.policy_blob = base::json::parse(R"({"cohort_subkind":7})");
    dir_.communities["c"] = c;
  }
  test::MapDirectory dir_;
  test::ScriptedGovernance governance_;
};

// The revocation already applies at its own instant: m1, m2, m9 at kJoined become m1, m9 at kT1. A
// member added by a widening follows those listed in the record.
TEST_F(ActiveRosterTest, RevocationsAndWideningsFoldInAtTheInstant) {
  records::FamilyMembershipRevocation r;
  r.family_key_id = "fam";
  r.removed_identity_key_id = "m2";
  r.effective_at = kT1;
  r.removed_at = kT1;
  dir_.family_revocations = {r};
  dir_.family_widenings = {{"fam", "m9", kJoined, kJoined, "member", "h"}};
  const records::Family& f = dir_.families["fam"];
  EXPECT_EQ(keys_of(active_family_roster(dir_, f, kJoined, governance_)),
            (std::vector<std::string>{"m1", "m2", "m9"}));
  EXPECT_EQ(keys_of(active_family_roster(dir_, f, kT1, governance_)),
            (std::vector<std::string>{"m1", "m9"}));
  // Now is after kT1.
  EXPECT_EQ(keys_of(active_family_members(dir_, "fam", governance_)),
            (std::vector<std::string>{"m1", "m9"}));
}

// Only an infrastructure community needs the founder walk, which also covers widened keys, so the
// failing widening list breaks it. The two reads checked afterwards belong to later steps and must
// not have been issued.
TEST_F(ActiveRosterTest, ACommunityReadsItsFoundersFirstAndAFailureStopsThere) {
  dir_.communities["c"].policy_blob = base::json::parse(R"({"cohort_subkind":"infrastructure"})");
  dir_.fail = {"list_community_membership_widenings_for"};
  EXPECT_THROW(active_community_members(dir_, "c", governance_), FederationError);
  EXPECT_FALSE(dir_.read("community_roster_signers"));
  EXPECT_FALSE(dir_.read("list_community_membership_revocations_for"));
}

// The record's own member list is used only when the directory says it does not hold the
// community. A community that is held goes through active_community_members, and a read that fails
// is passed on as an error.
TEST_F(ActiveRosterTest, CommunityRosterFallsBackToTheRecordOnlyForAnUnknownCommunity) {
  records::Community elsewhere = dir_.communities["c"];
  elsewhere.community_key_id = "not-held";
  dir_.community_revocations = {{"not-held", "a", kT1, kT1, std::nullopt, {}, "h"}};

  // The scripted double does not carry active_community_members; a thin directory over it that
  // forwards to the shared procedure stands in for an implementor.
  struct Forwarding : test::MapDirectory {
    // Dereferenced by the override below, so it must be set before the directory is asked for a
    // roster.
    const RosterGovernance* governance = nullptr;
    std::vector<records::CommunityMember> active_community_members(
        std::string_view key) const override {
      return roster::active_community_members(*this, key, *governance);
    }
  } dir;
  dir.communities = dir_.communities;
  dir.governance = &governance_;
  const auto fallback = community_active_roster(dir, elsewhere);
  ASSERT_EQ(fallback.size(), 2u) << "unfolded: the revocation is not applied";
  EXPECT_EQ(fallback[0].key_id, "a");

  EXPECT_EQ(community_active_roster(dir, dir.communities["c"]).size(), 2u);
  // The same unknown community as above, but now the lookup itself fails. Answering from the
  // record here would pass off a storage failure as a missing community.
  dir.fail = {"lookup_community"};
  EXPECT_THROW(community_active_roster(dir, elsewhere), FederationError);
}

// ---- additions ----

class AddMemberTest : public ActiveRosterTest {
 protected:
  // The first field, "auth", is expected back as the authority_key_id of the written widening.
  records::AdmitSpec admit_{"auth", "sig", std::nullopt, {}};
};

TEST_F(AddMemberTest, AFamilyAdditionWritesOneWideningUnlessTheMemberIsOnTheRoster) {
  EXPECT_EQ(error_text([&] {
              add_family_member(dir_, "nope", {"x", kT1, {}}, admit_, governance_);
            }),
            "invalid argument: add_family_member names unknown family_key_id nope");
  EXPECT_TRUE(dir_.family_puts.empty());

  // m1 is the founder: the same role is already on the roster; another role is an addition.
  EXPECT_FALSE(add_family_member(dir_, "fam", {"m1", kT1, "founder"}, admit_, governance_));
  // A missing role is compared like any other value: m2 is recorded without one, so no role
  // matches, while "member" on the next add does not.
  EXPECT_FALSE(add_family_member(dir_, "fam", {"m2", kT1, std::nullopt}, admit_, governance_));
  EXPECT_TRUE(dir_.family_puts.empty());
  EXPECT_TRUE(add_family_member(dir_, "fam", {"m2", kT1, "member"}, admit_, governance_));
  ASSERT_EQ(dir_.family_puts.size(), 1u);
  // Refers into family_puts, which the repeated add below appends to, so it is read and copied
  // before that call.
  const auto& w = dir_.family_puts[0];
  // Both instants come from the joined_at passed in, so the widening takes effect when the member
  // joins.
  EXPECT_EQ(w.family_membership_widening.effective_at, kT1);
  EXPECT_EQ(w.family_membership_widening.joined_at, kT1);
  EXPECT_EQ(w.family_membership_widening.role, std::optional<std::string>("member"));
  EXPECT_TRUE(w.family_membership_widening.persist_row_hash.empty());
  EXPECT_EQ(w.authority_key_id, "auth");

  // The same widening again (even with another role) is a repetition: false, put issued again.
  dir_.family_widenings = {w.family_membership_widening};
  dir_.reads.clear();
  // The repetition is recognised by family, member and instant before the roster is computed,
  // which is why the differing role does not turn it into an addition.
  EXPECT_FALSE(add_family_member(dir_, "fam", {"m2", kT1, "steward"}, admit_, governance_));
  EXPECT_EQ(dir_.family_puts.size(), 2u);
  EXPECT_FALSE(dir_.read("family_roster_signers")) << "a repetition skips the roster";
}

// Unlike the family path, a repeated community addition issues no second put: the count stays at 1
// after the second add of n.
TEST_F(AddMemberTest, ACommunityRepetitionAnswersFalseWithoutAPut) {
  EXPECT_EQ(error_text([&] {
              add_community_member(dir_, "x", {"n", kT1, {}}, admit_, governance_);
            }),
            "invalid argument: add_community_member names unknown community_key_id x");
  EXPECT_TRUE(add_community_member(dir_, "c", {"n", kT1, std::nullopt}, admit_, governance_));
  ASSERT_EQ(dir_.community_puts.size(), 1u);
  dir_.community_widenings = {dir_.community_puts[0].community_membership_widening};
  EXPECT_FALSE(add_community_member(dir_, "c", {"n", kT1, std::nullopt}, admit_, governance_));
  EXPECT_EQ(dir_.community_puts.size(), 1u);

  // A revocation in effect at the new joined_at takes the member off: it is added again; one
  // that only takes effect later leaves it on.
  dir_.community_revocations = {{"c", "b", kT1, kT1, std::nullopt, {}, "h"}};
  // The roster is taken at the joined_at passed in, not at the current time: at kJoined b is still
  // on it, at kT1 it is off.
  EXPECT_FALSE(add_community_member(dir_, "c", {"b", kJoined, std::nullopt}, admit_, governance_));
  EXPECT_TRUE(add_community_member(dir_, "c", {"b", kT1, std::nullopt}, admit_, governance_));

  dir_.fail = {"list_community_membership_widenings_for"};
  EXPECT_THROW(add_community_member(dir_, "c", {"z", kT1, {}}, admit_, governance_),
               FederationError);
  // The two puts are those for n and for b at kT1; the failed read stopped z before a put was
  // issued.
  EXPECT_EQ(dir_.community_puts.size(), 2u);
}

}  // namespace
}  // namespace fenra::federation::roster
