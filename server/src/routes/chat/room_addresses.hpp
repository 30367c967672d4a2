#pragma once
// A chat room's scoped addresses as the chat routes keep them: the pass of node/rooms/
// room_addresses over the chat context's lifecycle and the directory's contacts.
//
// Blocking (directory reads, the group's lock, the table's lock); any thread.

#include <memory>
#include <string_view>

#include "node/rooms/room_addresses.hpp"

namespace fenra::edge::mls {
class CohortGroup;
}

namespace fenra::server::routes::chat {

struct ChatContext;

// One pass over the room with the context's lifecycle and the directory's contacts. Never
// fails: every outcome is a log line.
void sync_room_addresses(const ChatContext& context, std::string_view room_id,
                         const std::shared_ptr<edge::mls::CohortGroup>& group);

}  // namespace fenra::server::routes::chat
