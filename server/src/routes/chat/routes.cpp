#include "routes/chat/routes.hpp"

#include <memory>

#include "routes/chat/contacts.hpp"
#include "routes/chat/messages.hpp"
#include "routes/chat/pair_chat.hpp"
#include "node/context.hpp"

namespace fenra::server::routes::chat {

http::Router chat_router(const node::NodeRouterParts& parts) {
  if (!parts.cert_store) return {};
  auto contacts = std::make_shared<const ContactsContext>(ContactsContext::of(parts));
  http::Router router;
  // Adding a contact reads the directory and may sign and store a consent grant (ML-DSA-65 is
  // slow): it runs on the blocking pool.
  router.post(
      "/v1/contacts",
      [contacts](const http::Request& request) { return add_contact(*contacts, request); },
      http::Run::kBlocking);
  auto made = std::make_shared<ChatContext>(ChatContext::of(parts));
  const ChatContext* self = made.get();  // the context outlives every call it makes
  made->pair_intake = [self](const routes::families::AuthorSigner& owner, std::string_view room_id) {
    accept_pair_intents(*self, owner);
    seat_accepted_pair_invitees(*self, owner, room_id);
  };
  std::shared_ptr<const ChatContext> chat = made;
  // Opening signs rows (ML-DSA-65) and writes the intents file.
  router.post(
      "/v1/chat", [chat](const http::Request& request) { return start_chat(*chat, request); },
      http::Run::kBlocking);
  // Sending seals, signs (ML-DSA-65) and may key the room; reading may key it too: both block.
  router.post(
      "/v1/chat/{community_id}/messages",
      [chat](const http::Request& request) {
        return send_chat_message(*chat, request, request.param("community_id").value_or(""));
      },
      http::Run::kBlocking);
  router.route(
      "/v1/chat/{community_id}/messages", "GET",
      [chat](const http::Request& request) {
        return read_chat_messages(*chat, request, request.param("community_id").value_or(""));
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::chat
