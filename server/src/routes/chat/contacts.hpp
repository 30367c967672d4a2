#pragma once
// Adding a contact: POST /v1/contacts. A contact is the live replication consent grant this
// node holds toward the person, together with the pair room the two key ids name; nothing else
// is stored. A pasted contact code is checked against the post-quantum key the directory holds
// before any grant is written.
//
// Blocking (directory, session store); no lock of its own; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes/families/caller.hpp"
#include "fenra/server/http/message.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::chat {

struct ContactsContext {
  routes::families::HouseholdContext node;
  // The live replication grant from `self` toward `peer` made to cover `prefixes` (authored,
  // or widened by superseding a narrower one), or the writer's error text.
  struct Coverage {
    std::string attestation_id;
    bool freshly_emitted = false;
    std::optional<std::string> superseded;
    std::vector<std::string> prefixes;  // what the grant in force covers
  };
  std::function<std::variant<Coverage, std::string>(
      const std::string& self, const std::string& peer, const std::vector<std::string>& prefixes)>
      ensure_consent;
  // Whether a replication runtime runs in this process, and asking it for a round now.
  std::function<bool()> replication_running;
  std::function<bool(std::string_view reason)> kick;

  static ContactsContext of(const node::NodeRouterParts& parts);
};

http::Response add_contact(const ContactsContext& context, const http::Request& request);

}  // namespace fenra::server::routes::chat
