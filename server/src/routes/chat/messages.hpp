#pragma once
// The chat routes of the node's owner: sending a message into a room and reading a room's
// transcript, with the checks and helpers they share (the room's membership, the other member
// of a pair room, this node's content occurrence of the owner). A room is a community; a pair
// room's id begins with "chat:pair:v1:".
//
// Blocking (directory, content store, signatures, the chat MLS state's lock); any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "routes/chat/owner_gate.hpp"
#include "node/conformance/conformance.hpp"
#include "routes/chat/room_key.hpp"
#include "fenra/records/community.hpp"
#include "routes/families/caller.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::edge {
class ScopeLifecycle;
}
namespace fenra::edge::files {
class PersistGroupContentStore;
}
namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::chat {

inline constexpr std::size_t kChatMessageCeiling = 16384;
inline constexpr std::string_view kPairRoomPrefix = "chat:pair:v1:";

// What the contacts and chat surfaces share for the run.
struct ChatContext {
  routes::families::HouseholdContext node;
  RoomKeying keying;  // one ChatMlsState for the node
  // The node's declared conformance, read on each request; empty: every verb is covered.
  node::conformance::ConfigRead config;
  // The room content store over the engine; throws when the engine holds no blob store.
  std::function<std::shared_ptr<const edge::files::PersistGroupContentStore>()> content;
  // A pair room's intake on read: the owner's pair intents, then the invitees to seat (set by
  // the route group; empty: none).
  std::function<void(const routes::families::AuthorSigner&, std::string_view room_id)> pair_intake;
  // The writer of the node's scope address table, held only when scope-native addressing is
  // armed; null: rooms are not addressed by scope.
  std::shared_ptr<edge::ScopeLifecycle> scope_lifecycle;

  static ChatContext of(const node::NodeRouterParts& parts);
};

bool is_pair_room(std::string_view room_id);

// The room is held here and the owner is one of its active members, or the refusal.
std::optional<http::Response> require_community_member(const ChatContext& context, const OwnerContext& owner,
                                                       std::string_view room_id);
// The other member of a pair room, or the refusal.
std::variant<std::string, http::Response> pair_peer_of(const ChatContext& context, std::string_view room_id,
                                                       const OwnerContext& owner);
// Makes this node a content occurrence of `identity`, so bodies can be sealed to this reader.
// Only logs.
void ensure_content_occurrence(const ChatContext& context, std::string_view identity);

// The creator's pass over an N-member room: Commits kept from an earlier pass first, then a
// fresh Welcome for any member whose Welcome never reached the room, an add for every roster
// member with a KeyPackage row, and a removal for every member the roster no longer names.
// The error text ends the pass; what it did before stays.
std::optional<std::string> reconcile_room_members(const ChatContext& context, std::string_view room_id,
                                                  const std::vector<records::CommunityMember>& roster,
                                                  const std::shared_ptr<const records::LocalSigner>& author,
                                                  std::string_view author_key_id,
                                                  const std::shared_ptr<edge::mls::CohortGroup>& group);

// A non-creator member follows the creator's Commit rows of the room; re-proposals after a lost
// contest are placed as Commit rows by `author` when given. Only logs.
void apply_creator_commits(const ChatContext& context, std::string_view room_id, std::string_view creator,
                           const std::shared_ptr<const records::LocalSigner>& author, std::string_view author_key_id,
                           const std::shared_ptr<edge::mls::CohortGroup>& group);

// Keys an N-member room: the creator (smallest founder, else smallest member) creates the group
// and adds every active member whose KeyPackage row it holds and who has no Welcome yet; the
// others publish their KeyPackage and join from the Welcome addressed to them.
std::variant<ChatRoomState, std::string> key_cohort_room(const ChatContext& context, std::string_view room_id,
                                                        std::string_view self_key_id,
                                                        std::shared_ptr<const records::LocalSigner> author,
                                                        std::string_view author_key_id);

// POST /v1/chat/{community_id}/messages and GET /v1/chat/{community_id}/messages.
http::Response send_chat_message(const ChatContext& context, const http::Request& request,
                                 std::string_view room_id);
http::Response read_chat_messages(const ChatContext& context, const http::Request& request,
                                  std::string_view room_id);

}  // namespace fenra::server::routes::chat
