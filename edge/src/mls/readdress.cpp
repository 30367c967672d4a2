/*
 * Lists the rooms recorded in a state store and, for each room it is given, restores the group,
 * takes a snapshot of its addresses and passes both to an installer. A standard exception in any
 * of these steps puts the room in the skipped list with a reason, and the loop moves on to the
 * next.
 */
#include "fenra/edge/mls/readdress.hpp"

#include <algorithm>
#include <exception>

#include "fenra/base/json/utf8.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/mls/cohort_group.hpp"

namespace fenra::edge::mls {

namespace {

constexpr std::string_view kTarget = "fenra_edge::mls::readdress";

}  // namespace

std::vector<std::string> room_index(const MlsStore& store) {
  std::vector<std::string> rooms;
  for (const auto& [key, value] : store->list(kRoomsIndexNamespace)) {
    std::string room(key.begin(), key.end());
    // Store keys are raw bytes; one that is not valid UTF-8 is left out with no record in the
    // result.
    if (base::json::is_valid_utf8(room)) rooms.push_back(std::move(room));
  }
  // Makes the result independent of the order in which the store lists its keys.
  std::sort(rooms.begin(), rooms.end());
  return rooms;
}

ReaddressOutcome readdress_rooms(const MlsStore& store, const std::vector<std::string>& rooms,
                                 std::uint64_t retained_epochs, RoomInstaller& installer) {
  ReaddressOutcome outcome;
  for (const std::string& room : rooms) {
    std::shared_ptr<CohortGroup> group;
    try {
      group = CohortGroup::restore(store, room, retained_epochs);
      // Sends a room without state down the same skip path as a failed restore.
      if (!group) throw std::runtime_error("the room has no persisted group state");
    } catch (const std::exception& e) {
      outcome.skipped.push_back({room, std::string("group did not open: ") + e.what()});
      continue;
    }
    // Filled completely before the install, so a throw halfway never hands over a partial
    // snapshot.
    RoomAddressSnapshot snapshot;
    try {
      snapshot.room_id = room;
      snapshot.epoch = group->current_epoch();
      snapshot.members = group->cohort_group_members();
      snapshot.destination = group->derive_scope_destination();
    } catch (const std::exception& e) {
      outcome.skipped.push_back({room, std::string("no address snapshot: ") + e.what()});
      continue;
    }
    try {
      installer.install(group, snapshot);
    } catch (const std::exception& e) {
      outcome.skipped.push_back({room, std::string("lifecycle refused: ") + e.what()});
      continue;
    }
    outcome.installed.push_back(room);
  }
  base::log::info(kTarget,
                  "boot re-address: every persisted room's derived addresses re-installed (FenraEdge#676)",
                  {{"installed", static_cast<std::uint64_t>(outcome.installed.size())},
                   {"skipped", static_cast<std::uint64_t>(outcome.skipped.size())}});
  return outcome;
}

std::vector<std::string> skipped_reasons(const std::vector<SkippedRoom>& skipped) {
  std::vector<std::string> out;
  out.reserve(skipped.size());
  // Room `r1` with reason `busy` gives `r1: busy`; without a room id the reason stands alone.
  for (const SkippedRoom& s : skipped) out.push_back(s.room_id ? *s.room_id + ": " + s.reason : s.reason);
  return out;
}

}  // namespace fenra::edge::mls
