#pragma once
// The node's chat rooms in hand: each room's keyed MLS group, or a joiner's material between its
// two keying calls, and the Commits a creator's pass could not place yet. One per node; room
// keying takes its mutex for every keying call of every room.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fenra/edge/mls/state_store.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::mls {
class CohortGroup;
}

namespace fenra::server::routes::chat {

// Chat rooms keep this many epochs of durable snapshots.
inline constexpr std::uint64_t kChatRetainedEpochs = 16;

struct ChatMlsState {
  struct Slot {
    std::shared_ptr<edge::mls::CohortGroup> keyed;
    std::optional<edge::mls::PendingJoin> pending;  // a joiner's material between its two calls
  };
  std::mutex mutex;  // guards `rooms`
  std::map<std::string, Slot, std::less<>> rooms;
  // An N-member room's Commits that a creator's pass could not place, per room, in order.
  std::mutex unplaced_mutex;  // guards `unplaced_commits`; never held while placing
  std::map<std::string, std::vector<records::Attestation>, std::less<>> unplaced_commits;
};

}  // namespace fenra::server::routes::chat
