#pragma once

// Joining the self room: what a device that holds no room and does not found it does on each
// tick. It publishes a KeyPackage as its row in the room and keeps the private half (the
// pending-join material) both in the drive's pending-join slot and stashed in its durable MLS
// store, so that a restart waits for the same Welcome; once a device that holds the room has
// placed a Welcome for it, it joins from that Welcome and holds the room.
//
// Threads: blocking, on the drive tick's thread. The pending-join slot is locked briefly to read
// or take the material, and for the whole of a publication; the held-room slot only to install
// the joined room.

#include <optional>
#include <string>
#include <vector>

#include "loops/self_room/membership.hpp"

namespace fenra::server::loops::self_room {

// Joined {members} once a Welcome for this node is there, else PublishedKeyPackage (publishing
// one when none is out), or Failed with the step's text. `roster` is sorted, each once.
SelfRoomDriveOutcome join_self_room(SelfRoomDrive& drive, const SelfRoomRef& room, const std::vector<std::string>& roster,
                            const std::optional<edge::mls::CommitClaim>& rival);

}  // namespace fenra::server::loops::self_room
