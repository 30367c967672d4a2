/*
 * Checks that the chat context has both a scope lifecycle and a directory, then runs the shared
 * address pass with them; if either is absent it logs and returns without touching the table.
 */
#include "routes/chat/room_addresses.hpp"

#include <string>

#include "routes/chat/messages.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::server::routes::chat {

namespace {

constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";

}  // namespace

void sync_room_addresses(const ChatContext& context, std::string_view room_id,
                         const std::shared_ptr<edge::mls::CohortGroup>& group) {
  if (!context.scope_lifecycle) {
    log_room_addressing_not_armed(room_id);
    return;
  }
  if (!context.keying.actor.node.directory) {
    base::log::warn(
        kLogTarget, "chat: room snapshot for the scope-address table failed",
        {{"room", room_id}, {"error", "no directory to resolve the room's members through"}});
    return;
  }
  const edge::rooms::DirectoryContacts contacts(*context.keying.actor.node.directory);
  // The extra leading arguments select the overload that does the pass, so this is not recursion.
  sync_room_addresses(context.scope_lifecycle.get(), contacts, room_id, group);
}

}  // namespace fenra::server::routes::chat
