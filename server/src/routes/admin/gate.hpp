#pragma once

// The two guard families of the node's administration: the admin gate in front of every act
// under /v1/admin/ (the node's own signing identity, an owner binding, the owner's own
// full-access session and no delegate at all), and the owner gates of the federation
// administration routes and the operator surface (owner binding, owner session, the route's
// delegation verb). Both resolve everything afresh per request and keep no state.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/sign_in/verify.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::routes::admin {

// What the gates read of the node, all alive for the run. `signer_key_id` is none when the
// node's signer identity could not be resolved; `signer_error` then says why.
struct AdminNode {
  std::optional<std::string> signer_key_id;
  std::string signer_error;
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;
  std::shared_ptr<const node::sign_in::WaCertStore> certs;
  // The other keys this node acts as besides its signer (the configured node key), each once.
  std::vector<std::string> other_self_key_ids;
};

// Step 1 of the admin gate alone: the acting key id, or the 503 self_identity_unresolved
// refusal.
std::variant<http::Response, std::string> resolve_acting_identity(const AdminNode& node);

// The admin gate: the acting key id, or the refusal reply of the first failing step.
std::variant<http::Response, std::string> admin_gate(const http::Request& request,
                                                     const AdminNode& node);

enum class OwnerGate { kFederation, kOperatorSurface };

// The guard sequence of an owner-only route: owner binding (403 `unowned_text`), the session
// gate of `gate`, then the delegation check of `verb` (none: no verb is checked). The caller,
// or the refusal.
std::variant<http::Response, node::sign_in::AuthenticatedCaller> owner_guard(
    const http::Request& request, const AdminNode& node, OwnerGate gate,
    std::string_view unowned_text, std::optional<std::string_view> verb);

}  // namespace fenra::server::routes::admin
