#pragma once

// Adding devices to, and removing devices from, the self room this node holds: the steps the
// drive tick takes for Add, Remove and Rejoin once the person's session claim lets this node
// act. Each change is an MLS Commit merged into the held group at once, then carried to the
// other devices as the room's rows: a Welcome for an added device and a Commit for everyone.
//
// An add whose rows cannot be placed is taken out of the local tree again, so that the next
// tick retries the device from a clean state. A removal whose Commit cannot be placed drops the
// whole room instead (durable state, claim, held slot), and the next tick derives it afresh
// rather than keep a tree the other devices never advanced to.
//
// Threads: blocking, on the drive tick's thread. The held-room slot's lock is held only to copy
// the group's handle or to empty the slot; each group operation takes the group's own lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "loops/self_room/drive_tick.hpp"

namespace fenra::records {
struct Attestation;
}

namespace fenra::server::loops::self_room {

// The room a membership step works on: its owner (whose self scope the rows are placed in),
// the store id of the room and this node's key id (the committer and the rows' attester).
struct SelfRoomRef {
  std::string owner_key_id;
  std::string room;  // "self:{owner}"
  std::string me;
};

// The number of devices added, or the error text that ended the call; devices added before it
// keep their rows.
std::variant<std::uint64_t, std::string> add_self_room_devices(SelfRoomDrive& drive, const SelfRoomRef& room,
                                                              const std::vector<std::string>& devices);
// Places the Commits that a lost contest re-proposed (each with its Welcomes to their recipients),
// in the order made, so the other devices follow the epochs this device moved to; the first
// refusal ends the call with its text, rows placed before it stay.
std::optional<std::string> place_reproposed_commits(const SelfRoomDrive& drive, const SelfRoomRef& room,
                                                    const std::vector<edge::mls::CohortCommit>& reproposed);
// Takes `device` out of the local tree after its add's rows could not be placed; logs either way.
void roll_back_self_room_add(edge::mls::CohortGroup& group, const std::string& device, std::string_view cause);
// The number of devices removed, or the error text that ended the call.
std::variant<std::uint64_t, std::string> remove_self_room_devices(SelfRoomDrive& drive, const SelfRoomRef& room,
                                                                 const std::vector<std::string>& devices);
// Places a built row in the person's self room through the local door; the door's refusal text
// when it refuses.
std::optional<std::string> place_self_room_row(const SelfRoomDrive& drive, const records::Attestation& row,
                                               std::string_view owner_key_id);

}  // namespace fenra::server::loops::self_room
