/*
 * Checks which members of a family room are reported as having no node to reach them. The roster
 * is read from the directory, then each distinct member is asked about once through the
 * attestations it issued. Rooms of other scopes give an empty answer without touching the roster.
 */
#include "fenra/edge/rooms/family_members.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/records/family.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::edge::rooms {
namespace {

using files::ScopeKey;

// A family's member list and the per-member reads it answers; every other call fails loudly.
class FamilyDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<std::string> members;
  bool members_fail = false;
  // Counts reads per member, so that a repeated read of a duplicate entry shows up.
  mutable std::map<std::string, int> asked;
  std::vector<records::FamilyMember> active_family_members(std::string_view family) const override {
    if (members_fail) throw std::runtime_error("roster table locked");
    EXPECT_EQ(family, "fam-1");
    std::vector<records::FamilyMember> out;
    for (const auto& id : members) out.push_back({id, base::Instant{}, std::nullopt});
    return out;
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    ++asked[std::string(key)];
    // One member's failed read must not end the whole listing: that member counts as unreached.
    if (key == "unreadable") throw std::runtime_error("read failed");
    return {};  // issued no owner binding: owns no node
  }
};

TEST(FamilyRoomMembers, UnreachedMembersSortedOnceAndAskedOnce) {
  FamilyDirectory directory;
  directory.members = {"mira", "ari", "mira", "unreadable"};
  // Four entries with "mira" twice come out as three names in sorted order.
  EXPECT_EQ(unreached_room_members(directory, ScopeKey::family("fam-1")),
            (std::vector<std::string>{"ari", "mira", "unreadable"}));
  EXPECT_EQ(directory.asked, (std::map<std::string, int>{{"ari", 1}, {"mira", 1}, {"unreadable", 1}}));
}

TEST(FamilyRoomMembers, OtherRoomsAskNothingAndUnreadableRosterFails) {
  // The unscripted double fails any call: these rooms make none.
  FamilyDirectory directory;
  // Any roster read would now throw, so the two empty answers show that none was made.
  directory.members_fail = true;
  EXPECT_TRUE(unreached_room_members(directory, ScopeKey::self("me")).empty());
  EXPECT_TRUE(unreached_room_members(directory, ScopeKey::cohort("c")).empty());
  try {
    (void)unreached_room_members(directory, ScopeKey::family("fam-1"));
    FAIL() << "an unreadable roster was taken as empty";
  } catch (const CrossIntoRoomError& e) {
    // The text names the room, then the step, then the store's own error.
    EXPECT_STREQ(e.what(), "cross into family:fam-1: active members of family fam-1: roster table locked");
  }
}

}  // namespace
}  // namespace fenra::edge::rooms
