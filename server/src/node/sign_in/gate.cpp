#include "node/sign_in/gate.hpp"

#include "node/sign_in/refusal.hpp"
#include "node/sign_in/store.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "node/owner_gate.hpp"

namespace fenra::server::node::sign_in {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> bearer_of(std::string_view authorization) {
  if (!visible_ascii_or_tab(authorization) || authorization.size() < kBearerPrefix.size() ||
      !authorization.starts_with(kBearerPrefix)) {
    return std::nullopt;
  }
  std::string_view rest = authorization.substr(kBearerPrefix.size());
  // The value is ASCII here, so ASCII white space is all the white space there can be.
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

std::variant<http::Response, AuthenticatedCaller> session_caller(const http::Request& request,
                                                                 const WaCertStore* store) {
  const auto header = request.header("authorization");
  const std::optional<std::string> bearer = header ? bearer_of(*header) : std::nullopt;
  if (!bearer) return json_error(401, "missing bearer session token");
  std::optional<AuthenticatedCaller> caller;
  if (store) {
    try {
      caller = authenticate_bearer(*bearer, *store);
    } catch (const AuthStoreError& error) {
      return json_error(503, "store: " + std::string(error.what()));
    }
  }
  if (!caller) return json_error(401, "invalid or expired session");
  return std::move(*caller);
}

std::variant<http::Response, AuthenticatedCaller> require_owner_session(
    const http::Request& request, const WaCertStore* store, std::string_view forbidden) {
  auto gated = node::owner_gate(request, store, node::plain_owner_refusals(forbidden));
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return node::plain_refusal(*refused);
  }
  return std::move(std::get<node::OwnerSession>(gated).caller);
}

std::variant<http::Response, AuthenticatedCaller> require_manage_user_permissions(
    const http::Request& request, const WaCertStore& store) {
  auto gated = session_caller(request, &store);
  // The permission list decides, never the role's name.
  if (const auto* caller = std::get_if<AuthenticatedCaller>(&gated)) {
    if (!caller->has(Permission::manage_user_permissions))
      return json_error(403, "requires manage_user_permissions");
  }
  return gated;
}

std::optional<std::string> resolve_node_owner(
    const std::shared_ptr<const fenra::federation::FederationDirectory>& directory,
    std::string_view node_key_id) {
  constexpr std::string_view kTarget = "fenra_server::auth::session";
  if (!directory) {
    base::log::warn(kTarget, "node owner unresolved: this node has no federation directory",
                    {{"node_key_id", node_key_id}});
    return std::nullopt;
  }
  try {
    return fenra::federation::admission::owner_of(*directory, node_key_id);
  } catch (const std::exception& error) {
    base::log::warn(kTarget, "node owner unresolved (fail-closed): treating the node as unowned",
                    {{"node_key_id", node_key_id}, {"error", error.what()}});
    return std::nullopt;
  }
}

bool signer_is_identity_or_occurrence(
    const std::shared_ptr<const fenra::federation::FederationDirectory>& directory,
    std::string_view signer_key_id, std::string_view identity_key_id) {
  if (signer_key_id == identity_key_id) return true;
  if (!directory) return false;
  try {
    for (const auto& occurrence :
         fenra::federation::admission::list_identity_occurrences_active(*directory, identity_key_id)) {
      if (occurrence.occurrence_key_id == signer_key_id) return true;
    }
  } catch (const std::exception&) {
    // An unreadable directory admits no occurrence; the caller refuses the signer.
  }
  return false;
}

}  // namespace fenra::server::node::sign_in
