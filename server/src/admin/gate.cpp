/*
 * Guards the admin routes: each gate checks that the node knows its own identity, that the node
 * has an owner, and that the bearer session belongs to that role with full access. The checks run
 * in a fixed order and the first one that fails supplies the response. admin_gate answers with
 * structured refusals and, on success, hands back the key id the node acts under. owner_guard
 * answers with plain JSON errors and hands back the authenticated caller.
 */
#include "admin/gate.hpp"

#include "admin/reply.hpp"
#include "auth/gate.hpp"
#include "auth/refusal.hpp"
#include "auth/store.hpp"

namespace fenra::server::admin {

namespace {

// Both the role and the permission are required. Delegation is not considered here; the gates test
// it separately through delegation_denied_response.
bool is_owner_session(const auth::AuthenticatedCaller& caller) {
  return caller.role == auth::UserRole::SYSTEM_ADMIN && caller.has(auth::Permission::full_access);
}

bool node_is_owned(const AdminNode& node, std::string_view key_id) {
  return auth::resolve_node_owner(node.directory, key_id).has_value();
}

}  // namespace

// A missing and an empty key id are treated alike, and signer_error, when set, is quoted in the
// refusal as the cause.
std::variant<http::Response, std::string> resolve_acting_identity(const AdminNode& node) {
  if (!node.signer_key_id || node.signer_key_id->empty()) {
    const std::string why = node.signer_error.empty() ? "no signer identity" : node.signer_error;
    return refusal_reply(
        503, "self_identity_unresolved", "server.self_identity.unresolved",
        "This node cannot resolve the identity its own signer uses, so it will not act or sign "
        "under a guessed one. This is a node-configuration fault, not a fault of the request. (" +
            why + ")");
  }
  return *node.signer_key_id;
}

// Node state is tested before the session, so a node without an identity or an owner refuses
// before it looks at the authorization header. A returned string means the request passed.
std::variant<http::Response, std::string> admin_gate(const http::Request& request,
                                                     const AdminNode& node) {
  auto acting = resolve_acting_identity(node);
  if (std::holds_alternative<http::Response>(acting)) return acting;
  const std::string& key_id = std::get<std::string>(acting);
  if (!node_is_owned(node, key_id)) {
    return refusal_reply(403, "node_unowned", "admin.refusal.node_unowned",
                         "This node has no responsible party (owner-binding), so it performs no "
                         "graded admin operation on anyone's behalf. Claim ownership first.");
  }
  const auto header = request.header("authorization");
  const std::optional<std::string> bearer = header ? auth::bearer_of(*header) : std::nullopt;
  if (!bearer) {
    return refusal_reply(401, "session_absent", "admin.refusal.session_absent",
                         "No session token was presented. Graded admin operations are owner-only.");
  }
  std::optional<auth::AuthenticatedCaller> caller;
  // Without a sign-in store `caller` stays empty and the request ends as an invalid session with
  // 401; 503 is kept for a store that fails while being read.
  if (node.certs) {
    try {
      caller = auth::authenticate_bearer(*bearer, *node.certs);
    } catch (const auth::AuthStoreError& error) {
      return refusal_reply(503, "store_unavailable", "admin.refusal.store_unavailable",
                           "The substrate could not be read: " + std::string(error.what()));
    }
  }
  if (!caller) {
    return refusal_reply(401, "session_invalid", "admin.refusal.session_invalid",
                         "That session is invalid or expired.");
  }
  if (!is_owner_session(*caller)) {
    return refusal_reply(403, "not_owner", "admin.refusal.not_owner",
                         "Graded admin operations require the owner (SYSTEM_ADMIN) role.");
  }
  // `wipe` is on the never-list: every delegated caller stops here, whatever it may do.
  if (auto denied = delegation_denied_response(*caller, "wipe")) return std::move(*denied);
  // `acting` still holds the key id resolved at the top, so the caller need not resolve it again.
  return acting;
}

// An unresolved identity and an unowned node share one 403 with the text the caller passes in,
// whereas admin_gate tells them apart. `gate` affects the wording of the role refusal and nothing
// else.
std::variant<http::Response, auth::AuthenticatedCaller> owner_guard(
    const http::Request& request, const AdminNode& node, OwnerGate gate,
    std::string_view unowned_text, std::optional<std::string_view> verb) {
  const std::string key_id = node.signer_key_id.value_or("");
  if (key_id.empty() || !node_is_owned(node, key_id)) return auth::json_error(403, unowned_text);
  const auto header = request.header("authorization");
  const std::optional<std::string> bearer = header ? auth::bearer_of(*header) : std::nullopt;
  if (!bearer) return auth::json_error(401, "missing bearer session token");
  std::optional<auth::AuthenticatedCaller> caller;
  if (node.certs) {
    try {
      caller = auth::authenticate_bearer(*bearer, *node.certs);
    } catch (const auth::AuthStoreError& error) {
      return auth::json_error(503, "store: " + std::string(error.what()));
    }
  }
  if (!caller) return auth::json_error(401, "invalid or expired session");
  if (!is_owner_session(*caller)) {
    return auth::json_error(
        403, gate == OwnerGate::kFederation
                 ? "federation peering requires the owner (SYSTEM_ADMIN) role"
                 : "the node operator surface requires the owner (SYSTEM_ADMIN) role");
  }
  // The delegation check runs for the named verb, after the role check; without a verb this step
  // is skipped.
  if (verb) {
    if (auto denied = delegation_denied_response(*caller, *verb)) return std::move(*denied);
  }
  return std::move(*caller);
}

}  // namespace fenra::server::admin
