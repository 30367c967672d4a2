#pragma once
// Room keying: getting a chat room's MLS group into this node's hands, by reloading it from the
// node's durable MLS state store, creating it, or joining it. The handshake travels as signed
// chat rows in the room (a joiner's KeyPackage, the creator's Welcome) and advances only when a
// keying call runs; each call goes as far as the rows at hand allow and says where it stands.
//
// ChatMlsState is one per node; its one mutex is taken by every keying call of every room and
// held for a pair room's whole call, directory reads, signatures and store writes included, so
// two pair keying calls never interleave. Blocking; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "node/rooms/chat_mls_state.hpp"
#include "node/rooms/room_rows.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::mls {
class CohortGroup;
}
namespace fenra::server::routes::chat {

// The outcome of one keying call: whether the room can carry a message (only Ready can; the
// handlers refuse to send while the handshake is not complete).
enum class ChatRoomState : std::uint8_t {
  Ready = 0,           // the group is in hand
  AwaitingPeer = 1,    // we create, and the joiner's KeyPackage row has not arrived
  JoinRequested = 2,   // we join, our KeyPackage is published, the Welcome has not arrived
  NoAuthorSigner = 3,  // no author signer on this call, and nothing keyed yet
};
std::string_view room_key_state_name(ChatRoomState state);  // the debug name: "Ready", ...

struct RoomKeying {
  std::shared_ptr<ChatMlsState> mls;
  // The node's MLS state store (mls_state_store_for_node of the node's id, opened durably once).
  std::function<edge::mls::MlsStore()> store;
  // This node's own key id, for the handshake diagnosis; none when it cannot be resolved.
  std::function<std::optional<std::string>()> node_key_id;
  ChatActor actor;  // its `author` is set per call
};

// Whether `self` founds the pair room of the two: the bytewise smaller id creates, an equal one
// joins.
bool pair_creator(std::string_view self_fed_id, std::string_view peer_fed_id);

// Keys the pair room of `self_fed_id` and `peer_fed_id`. `author` is the person's signer when
// the caller holds it (its key id names the rows it signs). The error texts name the step.
std::variant<ChatRoomState, std::string> key_pair_room(
    const RoomKeying& keying, std::string_view self_fed_id, std::string_view peer_fed_id,
    std::shared_ptr<const records::LocalSigner> author, std::string_view author_key_id);

// The keyed group of a room, if a keying call has put one in hand.
std::shared_ptr<edge::mls::CohortGroup> keyed_group(const RoomKeying& keying, std::string_view room_id);

}  // namespace fenra::server::routes::chat
