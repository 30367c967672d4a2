/*
 * Decides whether a request may use the node's administration, and refuses at the first check that
 * fails. Both gates need a signer key id with an owner resolved for it in the directory, then run
 * the shared owner_gate over the session store, then test a delegated caller against a verb. They
 * differ in what comes out: admin_gate yields the node's own acting key id or a coded refusal,
 * owner_guard yields the caller or a plain one.
 */
#include "routes/admin/gate.hpp"

#include "node/replies/reply.hpp"
#include "node/sign_in/gate.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/owner_gate.hpp"

namespace fenra::server::routes::admin {

namespace {

// The key asked about is the node's own signer, not the caller: who is calling is settled later,
// by owner_gate.
bool node_is_owned(const AdminNode& node, std::string_view key_id) {
  return node::sign_in::resolve_node_owner(node.directory, key_id).has_value();
}

}  // namespace

std::variant<http::Response, std::string> resolve_acting_identity(const AdminNode& node) {
  // An empty id counts as unresolved, the same as none, so a caller gets either a non-empty key id
  // or the 503.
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

std::variant<http::Response, std::string> admin_gate(const http::Request& request,
                                                     const AdminNode& node) {
  auto acting = resolve_acting_identity(node);
  if (std::holds_alternative<http::Response>(acting)) return acting;
  // Refers into `acting`, which is returned whole at the end, so `acting` must not be moved from
  // before then.
  const std::string& key_id = std::get<std::string>(acting);
  if (!node_is_owned(node, key_id)) {
    return refusal_reply(403, "node_unowned", "admin.refusal.node_unowned",
                         "This node has no responsible party (owner-binding), so it performs no "
                         "graded admin operation on anyone's behalf. Claim ownership first.");
  }
  node::OwnerGateRefusals refusals;
  refusals.no_bearer = {401, "session_absent", "admin.refusal.session_absent",
                        "No session token was presented. Graded admin operations are owner-only."};
  refusals.store_failed = {503, "store_unavailable", "admin.refusal.store_unavailable",
                           "The substrate could not be read: "};
  refusals.invalid_session = {401, "session_invalid", "admin.refusal.session_invalid",
                              "That session is invalid or expired."};
  refusals.not_owner = {403, "not_owner", "admin.refusal.not_owner",
                        "Graded admin operations require the owner (SYSTEM_ADMIN) role."};
  auto gated = node::owner_gate(request, node.certs.get(), refusals);
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return refusal_reply(refused->status, refused->error, refused->reason_id, refused->text);
  }
  const auto& caller = std::get<node::OwnerSession>(gated).caller;
  // `wipe` is on the never-list: every delegated caller stops here, whatever it may do.
  if (auto denied = delegation_denied_response(caller, "wipe")) return std::move(*denied);
  return acting;
}

std::variant<http::Response, node::sign_in::AuthenticatedCaller> owner_guard(
    const http::Request& request, const AdminNode& node, OwnerGate gate,
    std::string_view unowned_text, std::optional<std::string_view> verb) {
  // An unresolved signer becomes an empty id, so it gets the same 403 as an unowned node here, not
  // the 503 of admin_gate.
  const std::string key_id = node.signer_key_id.value_or("");
  if (key_id.empty() || !node_is_owned(node, key_id)) return node::sign_in::json_error(403, unowned_text);
  auto gated = node::owner_gate(
      request, node.certs.get(),
      node::plain_owner_refusals(
          gate == OwnerGate::kFederation
              ? "federation peering requires the owner (SYSTEM_ADMIN) role"
              : "the node operator surface requires the owner (SYSTEM_ADMIN) role"));
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return node::plain_refusal(*refused);
  }
  auto& caller = std::get<node::OwnerSession>(gated).caller;
  // Without a verb the delegation check is skipped, so a route that limits delegates has to name
  // one.
  if (verb) {
    if (auto denied = delegation_denied_response(caller, *verb)) return std::move(*denied);
  }
  return std::move(caller);
}

}  // namespace fenra::server::routes::admin
