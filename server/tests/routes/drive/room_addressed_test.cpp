// Whether an upload's room can have its bytes fetched: the self room always; a family or a
// community room only while the node's scope-address table holds that room's group, with a
// warning when it does not, and without a word on a node that keeps no table.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/rooms/scope_address_table.hpp"
#include "routes/drive/drive_state.hpp"

namespace fenra::server::routes::drive {
namespace {

using edge::files::ScopeKey;
using records::CohortScope;

constexpr std::string_view kUnaddressed =
    "drive: this room has NO derived destination in the scope-address table, so the file's bytes "
    "cannot be fetched by anyone even though the row crosses. The room is addressed when it is "
    "keyed (the chat flow does it); a community reached without that, or after a restart, seals "
    "bytes nobody can pull";

class RoomAddressed : public ::testing::Test {
 protected:
  void install(const CohortScope& scope, const std::string& group) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = static_cast<std::uint8_t>(group.size());
    table_.install_group(scope, group, {"node-a", "node-b"}, 1, secret);
  }

  std::vector<std::string> warnings(const base::log::Capture& capture) {
    std::vector<std::string> rooms;
    for (const base::log::Event& event : capture.events()) {
      if (event.level != base::log::Level::kWarn) continue;
      EXPECT_EQ(event.message, kUnaddressed);
      for (const auto& field : event.fields) {
        if (field.name == "room") rooms.push_back(field.value.value_or(""));
      }
    }
    return rooms;
  }

  edge::ScopeAddressTable table_{edge::scope_privacy_deriver()};
};

TEST_F(RoomAddressed, AGroupRoomIsAddressedOnlyWhileTheTableHoldsItsGroup) {
  // A keyed chat room is installed as the cohort of its community, under "cohort:{id}".
  install(CohortScope::cohort("room-1"), "cohort:room-1");
  install(CohortScope::family(), "fam-1");
  base::log::Capture capture;
  EXPECT_TRUE(room_addressed(&table_, ScopeKey::self("owner")));
  EXPECT_TRUE(room_addressed(&table_, ScopeKey::cohort("room-1")));
  EXPECT_TRUE(room_addressed(&table_, ScopeKey::family("fam-1")));
  EXPECT_TRUE(warnings(capture).empty());

  // A community never keyed here, a household, and a group id held under the other scope.
  EXPECT_FALSE(room_addressed(&table_, ScopeKey::cohort("room-2")));
  EXPECT_FALSE(room_addressed(&table_, ScopeKey::family("fam-2")));
  EXPECT_FALSE(room_addressed(&table_, ScopeKey::family("cohort:room-1")));
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{"cohort:room-2", "family:fam-2", "family:cohort:room-1"}));

  table_.remove_group(CohortScope::cohort("room-1"), "cohort:room-1");
  EXPECT_FALSE(room_addressed(&table_, ScopeKey::cohort("room-1")));
}

TEST_F(RoomAddressed, ANodeWithoutATableAddressesOnlyTheSelfRoomAndSaysNothing) {
  base::log::Capture capture;
  EXPECT_TRUE(room_addressed(nullptr, ScopeKey::self("owner")));
  EXPECT_FALSE(room_addressed(nullptr, ScopeKey::family("fam-1")));
  EXPECT_FALSE(room_addressed(nullptr, ScopeKey::cohort("room-1")));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace fenra::server::routes::drive
