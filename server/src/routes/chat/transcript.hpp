#pragma once
// A room's transcript, assembled on every read from the signed rows its active members
// authored: the chat messages of the room, each body opened when this node holds it for the
// reader, each marked by the strongest retraction any attester made of it, and each author
// named by kind, relation to the reader, role and duties. Nothing is stored.
//
// Blocking (directory reads, the content store); the only shared state is the process-wide
// memory of logged body openings, behind its own mutex. Any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes/chat/room_key.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::edge::files {
class PersistGroupContentStore;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::chat {

inline constexpr std::size_t kChatOpenedMemoryLimit = 8192;
inline constexpr std::string_view kMessageDimension = "chat:message:v1";

struct TranscriptSources {
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;
  std::string node_key_id;
  // The room's group content store; null leaves every body unopened.
  std::shared_ptr<const edge::files::PersistGroupContentStore> content;
};

// One message in its JSON form (members in their fixed order, optional ones left out).
using TranscriptMessage = base::json::Value;

// The messages in time order, or "active_community_members: {e}" / "list_attestations_by({key}):
// {e}". `open_only` limits opening to that one row.
std::variant<std::vector<TranscriptMessage>, std::string> assemble_transcript(
    const TranscriptSources& sources, std::string_view room_id, std::string_view reader_key_id,
    std::optional<std::string_view> open_only);

// The one message `attestation_id` as a whole assembly with that id as `open_only` would show
// it, built from that row alone (none when the room does not show it; an error text as above, or
// "get_attestation({id}): {e}"). For a row just placed: its retraction statements are not read.
std::variant<std::optional<TranscriptMessage>, std::string> transcript_message_of(
    const TranscriptSources& sources, std::string_view room_id, std::string_view reader_key_id,
    std::string_view attestation_id);

// The state's wire name ("chat.state.ready", ...) and its system message body.
std::string_view chat_state_name(ChatRoomState state);
std::string_view chat_state_body(ChatRoomState state);
// The single message a room-state answer carries.
TranscriptMessage system_message(std::string_view room_id, ChatRoomState state);

}  // namespace fenra::server::routes::chat
