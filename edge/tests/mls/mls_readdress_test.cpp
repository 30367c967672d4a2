// Re-addressing the persisted rooms of a node's MLS state store: the room index as read at
// start, the rooms reopened and handed to the runtime, and each kind of room that is skipped.

#include "fenra/edge/mls/readdress.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "fenra/base/log.hpp"
#include "fenra/edge/mls/cohort_group.hpp"

namespace fenra::edge::mls {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A runtime that keeps what it is given and refuses the rooms it is told to.
class Runtime final : public RoomInstaller {
 public:
  std::map<std::string, RoomAddressSnapshot> taken;
  std::map<std::string, std::shared_ptr<CohortGroup>> groups;
  std::string refuse;

  void install(const std::shared_ptr<CohortGroup>& group, const RoomAddressSnapshot& snapshot) override {
    if (snapshot.room_id == refuse) throw std::runtime_error("the room is already keyed on this node");
    taken[snapshot.room_id] = snapshot;
    groups[snapshot.room_id] = group;
  }
};

TEST(RoomIndex, ListsTheUtf8EntriesSorted) {
  const MlsStore store = new_in_memory_mls_store();
  EXPECT_TRUE(room_index(store).empty());
  CohortGroup::create(store, "room-b", "node-own", 4);
  CohortGroup::create(store, "room-a", "node-own", 4);
  const std::uint8_t not_utf8[] = {0xff, 0xfe};
  store->put(kRoomsIndexNamespace, not_utf8, bytes_of("1"));
  EXPECT_EQ(room_index(store), (std::vector<std::string>{"room-a", "room-b"}));
}

TEST(ReaddressRooms, ReopensEachRoomAtItsEpochAndSkipsWhatCannotBeInstalled) {
  const MlsStore store = new_in_memory_mls_store();
  const auto a = CohortGroup::create(store, "room-a", "node-own", 4);
  const auto b = CohortGroup::create(store, "room-b", "node-own", 4);
  b->rotate();  // room-b is reopened at epoch 1, not 0
  CohortGroup::create(store, "room-refused", "node-own", 4);
  // An index entry whose group state is gone, and one whose head pointer is garbage.
  store->put(kRoomsIndexNamespace, bytes_of("room-ghost"), bytes_of("1"));
  CohortGroup::create(store, "room-torn", "node-own", 4);
  const std::string torn_ns = room_namespace("room-torn", "group_state");
  for (const auto& [key, value] : store->list(torn_ns)) store->put(torn_ns, key, bytes_of("x"));

  Runtime runtime;
  runtime.refuse = "room-refused";
  base::log::Capture capture;
  const ReaddressOutcome outcome = readdress_rooms(store, room_index(store), 4, runtime);

  EXPECT_EQ(outcome.installed, (std::vector<std::string>{"room-a", "room-b"}));
  ASSERT_EQ(outcome.skipped.size(), 3u);
  EXPECT_EQ(outcome.skipped[0].room_id, "room-ghost");
  EXPECT_EQ(outcome.skipped[0].reason, "group did not open: the room has no persisted group state");
  EXPECT_EQ(outcome.skipped[1].room_id, "room-refused");
  EXPECT_EQ(outcome.skipped[1].reason, "lifecycle refused: the room is already keyed on this node");
  EXPECT_EQ(outcome.skipped[2].room_id, "room-torn");
  EXPECT_TRUE(outcome.skipped[2].reason.starts_with("group did not open: ")) << outcome.skipped[2].reason;

  // What the runtime got is the room as it stood: epoch, members and the epoch's destination.
  ASSERT_TRUE(runtime.taken.contains("room-b"));
  EXPECT_EQ(runtime.taken["room-b"].epoch, 1u);
  EXPECT_EQ(runtime.taken["room-b"].members, std::vector<std::string>{"node-own"});
  EXPECT_EQ(runtime.taken["room-b"].destination, b->derive_scope_destination());
  EXPECT_EQ(runtime.taken["room-a"].destination, a->derive_scope_destination());
  EXPECT_EQ(runtime.groups["room-b"]->current_epoch(), 1u);

  const std::vector<std::string> reasons = skipped_reasons(outcome.skipped);
  EXPECT_EQ(reasons[1], "room-refused: lifecycle refused: the room is already keyed on this node");
  EXPECT_EQ(skipped_reasons({{std::nullopt, "room index unreadable: disk"}}),
            std::vector<std::string>{"room index unreadable: disk"});

  bool tallied = false;
  for (const base::log::Event& event : capture.events()) {
    if (event.message.starts_with("boot re-address:")) {
      tallied = true;
      EXPECT_EQ(event.fields, (std::vector<base::log::EventField>{{"installed", "2"}, {"skipped", "3"}}));
    }
  }
  EXPECT_TRUE(tallied);
}

}  // namespace
}  // namespace fenra::edge::mls
