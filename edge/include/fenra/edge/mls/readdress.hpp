#pragma once

// Re-addressing the node's persisted MLS rooms at start: every room named in the MLS state
// store's room index is reopened from its durable state, its address snapshot (epoch, members,
// the epoch's derived destination) taken, and the group handed to the node's room runtime, so a
// restarted node answers for its rooms before any keying call runs. One room failing never
// stops the others.
//
// Threads: blocking (store reads, group restores); any thread. The installer is called on the
// calling thread, one room at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/edge/mls/state_store.hpp"

namespace fenra::edge::mls {

class CohortGroup;

// What a reopened room is addressed by at its current epoch.
struct RoomAddressSnapshot {
  std::string room_id;
  std::uint64_t epoch = 0;
  std::vector<std::string> members;
  std::vector<std::uint8_t> destination;
};

// The node's runtime of keyed rooms, which takes each reopened group. `install` throws when
// the runtime refuses the room (it holds another live group for it, for instance); the text
// becomes the room's skipped reason.
class RoomInstaller {
 public:
  virtual ~RoomInstaller() = default;
  virtual void install(const std::shared_ptr<CohortGroup>& group, const RoomAddressSnapshot& snapshot) = 0;
};

struct SkippedRoom {
  std::optional<std::string> room_id;  // none: nothing could be read to name a room
  std::string reason;
  bool operator==(const SkippedRoom&) const = default;
};

struct ReaddressOutcome {
  std::vector<std::string> installed;
  std::vector<SkippedRoom> skipped;
};

// The room ids of the store's room index ("mls/__rooms__/index"): its UTF-8 entries, sorted.
// Throws KvError when the index cannot be read.
std::vector<std::string> room_index(const MlsStore& store);

// Reopens each room (keeping `retained_epochs` epochs of snapshots), takes its snapshot and
// installs it; a room is skipped with "group did not open: {error}", "no address snapshot:
// {error}" or "lifecycle refused: {error}". Logs the tally; never throws for a room's sake.
ReaddressOutcome readdress_rooms(const MlsStore& store, const std::vector<std::string>& rooms,
                                 std::uint64_t retained_epochs, RoomInstaller& installer);

// The reasons as one list, each "{room}: {reason}" (the bare reason for an unnamed skip).
std::vector<std::string> skipped_reasons(const std::vector<SkippedRoom>& skipped);

}  // namespace fenra::edge::mls
