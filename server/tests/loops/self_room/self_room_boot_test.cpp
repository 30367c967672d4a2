// The boot's re-addressing of the persisted MLS rooms over a store that holds a chat room and the
// owner's self room, followed by the self room drive's own registration of the self room.

#include "loops/self_room/self_room_boot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "fenra/base/log.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/readdress.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "loops/self_room/drive_tick.hpp"
#include "routes/chat/room_key.hpp"

namespace fenra::server::loops::self_room {
namespace {

namespace mls = edge::mls;

// Users and the nodes they own; a node resolves to its owner.
class Contacts final : public edge::rooms::ContactDirectory {
 public:
  std::map<std::string, std::vector<std::string>, std::less<>> nodes_of;
  std::optional<std::string> identity_type(std::string_view key_id) const override {
    if (nodes_of.contains(key_id)) return "user";
    return owner_of(key_id) ? std::optional<std::string>("node") : std::nullopt;
  }
  std::optional<std::string> owner_of(std::string_view key_id) const override {
    for (const auto& [user, nodes] : nodes_of) {
      for (const std::string& node : nodes)
        if (node == key_id) return user;
    }
    return std::nullopt;
  }
  std::vector<std::string> nodes_owned_by(std::string_view user) const override {
    const auto found = nodes_of.find(user);
    return found == nodes_of.end() ? std::vector<std::string>{} : found->second;
  }
  bool request_key_body(std::string_view) const override { return false; }
  bool readable() const override { return true; }
};

class Listening final : public edge::ScopedDestinationRegistry {
 public:
  std::optional<std::string> register_scoped_destination(const edge::DestinationHash&,
                                                         const records::CohortScope&) override {
    return std::nullopt;
  }
  std::optional<std::string> retire_scoped_destination(const edge::DestinationHash&,
                                                       const records::CohortScope&) override {
    return std::nullopt;
  }
};

std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    if (event.level != base::log::Level::kWarn) continue;
    std::string line = event.message;
    for (const auto& field : event.fields) line += " " + field.name + "=" + field.value.value_or("");
    out.push_back(line);
  }
  return out;
}

// A restarted node whose store holds a chat room shared with a friend and its owner's self room:
// the boot puts both into the scope address table, each under its own group, and the self room
// drive then finds its room addressed at the same epoch instead of colliding with it.
TEST(ReaddressAtBoot, AddressesTheSelfRoomAsItsOwnGroupBesideTheChatRooms) {
  const std::string me = "node-me";
  const mls::MlsStore store = mls::new_in_memory_mls_store();
  const auto chat = mls::CohortGroup::create(store, "community-1", me, routes::chat::kChatRetainedEpochs);
  const auto self = mls::CohortGroup::create(store, self_room_id("owner"), me, kSelfRoomRetainedEpochs);
  self->rotate();

  Contacts contacts;
  contacts.nodes_of = {{"owner", {me}}};
  auto table = std::make_shared<edge::ScopeAddressTable>(edge::scope_privacy_deriver());
  auto lifecycle = std::make_shared<edge::ScopeLifecycle>(me, std::chrono::seconds(300), table,
                                                          std::make_shared<Listening>());
  routes::chat::ChatMlsState rooms;
  base::log::Capture capture;
  const mls::ReaddressOutcome outcome = readdress_stored_rooms(store, rooms, lifecycle.get(), &contacts);
  EXPECT_EQ(outcome.installed, (std::vector<std::string>{"community-1", "self:owner"}));
  EXPECT_TRUE(outcome.skipped.empty()) << mls::skipped_reasons(outcome.skipped)[0];
  EXPECT_TRUE(rooms.rooms.contains("community-1"));

  const records::CohortScope self_scope = records::CohortScope::self_only();
  const auto chat_scope = records::CohortScope::cohort("community-1");
  EXPECT_TRUE(table->member_destination_at(self_scope, "owner", 1, me));
  EXPECT_TRUE(table->member_destination_at(chat_scope, "cohort:community-1", 0, me));
  EXPECT_TRUE(table->member_addresses(records::CohortScope::cohort("self:owner"), "cohort:self:owner", me).empty())
      << "the self room is no chat room";

  // The drive's first tick after the restart: its registration of the reloaded room.
  SelfRoomDrive drive;
  drive.scope_lifecycle = lifecycle;
  drive.held = SelfRoomDrive::HeldRoom{mls::CommitClaim{me, 0}, mls::CohortGroup::restore(store, "self:owner", kSelfRoomRetainedEpochs)};
  self_room_addresses(drive, "owner", "self:owner");
  EXPECT_EQ(warnings(capture), std::vector<std::string>{});
  std::vector<std::string> verbs;
  for (const auto& event : capture.events()) {
    if (!event.message.starts_with("self room addresses in the scope-address table")) continue;
    for (const auto& field : event.fields)
      if (field.name == "verb") verbs.push_back(field.value.value_or(""));
  }
  EXPECT_EQ(verbs, (std::vector<std::string>{"install", "refresh"}));
  EXPECT_TRUE(table->member_destination_at(self_scope, "owner", 1, me));
}

}  // namespace
}  // namespace fenra::server::loops::self_room
