#include "chat/routes.hpp"

#include <memory>

#include "chat/contacts.hpp"
#include "compose/node_router.hpp"

namespace fenra::server::chat {

http::Router chat_router(const compose::NodeRouterParts& parts) {
  auto contacts = std::make_shared<const ContactsContext>(ContactsContext::of(parts));
  http::Router router;
  // Adding a contact reads the directory and may sign and store a consent grant (ML-DSA-65 is
  // slow): it runs on the blocking pool.
  router.post(
      "/v1/contacts",
      [contacts](const http::Request& request) { return add_contact(*contacts, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::chat
