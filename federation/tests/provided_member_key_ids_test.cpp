// The group key ids a member is active in over a directory of plain lists: each listed group is
// asked again through its member read, in listing order, and a failing read (a group gone since
// the listing among them) ends the call with that error and no partial answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {
namespace {

using records::FederationError;
using ::testing::ElementsAre;

// One fixture serves both cohorts: the family and the community listing answer from the same
// listed ids, and both member reads answer from the same roster. The listings ignore the member
// they are asked about, so a group can be listed for someone its roster does not hold, and only
// the member read can rule it out.
class GroupLists final : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<std::string> listed;                       // group key ids, in listing order
  std::map<std::string, std::vector<std::string>> roster;  // absent: the group is gone
  // Mutable because the overridden reads are const. Families and communities log the same words,
  // so one expected sequence fits either.
  mutable std::vector<std::string> calls;

  std::vector<records::Family> list_families_for_member(std::string_view) const override {
    calls.push_back("list");
    std::vector<records::Family> out;
    for (const std::string& id : listed) {
      records::Family f;
      f.family_key_id = id;
      out.push_back(f);
    }
    return out;
  }
  std::vector<records::Community> list_communities_for_member(std::string_view) const override {
    calls.push_back("list");
    std::vector<records::Community> out;
    for (const std::string& id : listed) {
      records::Community c;
      c.community_key_id = id;
      out.push_back(c);
    }
    return out;
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view id) const override {
    calls.push_back("members " + std::string(id));
    std::vector<records::FamilyMember> out;
    for (const std::string& key :
         members_of(id, "active_family_members names unknown family_key_id ")) {
      out.push_back(records::FamilyMember{key, {}, std::nullopt});
    }
    return out;
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view id) const override {
    // Logged before the roster is searched, so the read of a group that is gone still leaves its
    // entry.
    calls.push_back("members " + std::string(id));
    std::vector<records::CommunityMember> out;
    for (const std::string& key :
         members_of(id, "active_community_members names unknown community_key_id ")) {
      out.push_back(records::CommunityMember{key, {}, std::nullopt});
    }
    return out;
  }

 private:
  // An id mapped to an empty list is a known group without members; only an absent id throws. The
  // reference points into roster, so it holds for the caller's loop as long as roster is not
  // changed.
  const std::vector<std::string>& members_of(std::string_view id, const std::string& unknown) const {
    auto found = roster.find(std::string(id));
    if (found == roster.end()) throw FederationError::invalid_argument(unknown + std::string(id));
    return found->second;
  }
};

TEST(MemberKeyIds, EachListedGroupIsAskedAgainInListingOrder) {
  GroupLists dir;
  dir.listed = {"g-2", "g-1", "g-3"};
  // g-2 holds alice twice yet must be answered once, and g-3 is listed without holding her, so it
  // is read and then left out.
  dir.roster = {{"g-1", {"bob", "alice"}}, {"g-2", {"alice", "alice"}}, {"g-3", {"carol"}}};
  EXPECT_THAT(dir.active_family_key_ids_for("alice"), ElementsAre("g-2", "g-1"));
  EXPECT_THAT(dir.calls, ElementsAre("list", "members g-2", "members g-1", "members g-3"));
  dir.calls.clear();
  EXPECT_THAT(dir.active_community_key_ids_for("alice"), ElementsAre("g-2", "g-1"));
  EXPECT_THAT(dir.calls, ElementsAre("list", "members g-2", "members g-1", "members g-3"));
  // Key ids match by exact bytes: the listing still offers all three groups, and none has a member
  // spelled ALICE.
  EXPECT_THAT(dir.active_family_key_ids_for("ALICE"), ::testing::IsEmpty());
}

TEST(MemberKeyIds, AGroupGoneSinceTheListingFailsTheWholeCall) {
  GroupLists dir;
  dir.listed = {"g-1", "g-gone", "g-3"};
  dir.roster = {{"g-1", {"alice"}}, {"g-3", {"alice"}}};
  struct Case {
    const char* what;
    // A pointer to the base class member lets one loop body drive both the family and the
    // community read.
    std::vector<std::string> (FederationDirectory::*read)(std::string_view) const;
    const char* text;
  };
  for (const Case& c : {Case{"families", &FederationDirectory::active_family_key_ids_for,
                             "active_family_members names unknown family_key_id g-gone"},
                        Case{"communities", &FederationDirectory::active_community_key_ids_for,
                             "active_community_members names unknown community_key_id g-gone"}}) {
    SCOPED_TRACE(c.what);
    dir.calls.clear();
    try {
      (void)(dir.*c.read)("alice");
      ADD_FAILURE() << "answered";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.text));
    }
    // g-1 already matched alice, but the error replaces that answer, and g-3, which also holds
    // her, is never asked.
    EXPECT_THAT(dir.calls, ElementsAre("list", "members g-1", "members g-gone"));
  }
}

}  // namespace
}  // namespace fenra::federation
