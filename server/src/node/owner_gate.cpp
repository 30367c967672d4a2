/*
 * Decides whether a bearer token belongs to a full-access administrator session, and words each
 * refusal from a table the caller supplies. The entry points differ in where the token comes from
 * and meet in one walk, whose checks run in a fixed order and stop at the first failure.
 */
#include "node/owner_gate.hpp"

#include <utility>

#include "node/sign_in/gate.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/store.hpp"
#include "fenra/server/http/store_unavailable.hpp"

namespace fenra::server::node {

namespace {

// The extra text is appended without a separator, so the entry brings its own: "store: " and
// "locked" give "store: locked".
OwnerGateRefused refused(OwnerGateStep step, const OwnerRefusal& entry,
                         std::string_view more = {}) {
  std::string text(entry.text);
  text.append(more);
  return OwnerGateRefused{step, entry.status, std::string(entry.error),
                          std::string(entry.reason_id), std::move(text)};
}

OwnerGateOutcome walk(std::optional<std::string_view> bearer, const node::sign_in::WaCertStore* store,
                      const OwnerGateRefusals& refusals) {
  const bool empty = bearer && bearer->empty();
  // An absent token is always missing; an empty one is missing only in kMissing mode.
  if (!bearer || (empty && refusals.empty_bearer == EmptyBearer::kMissing)) {
    return refused(OwnerGateStep::kNoBearer, refusals.no_bearer);
  }
  if (store == nullptr && refusals.no_store) {
    return refused(OwnerGateStep::kNoStore, *refusals.no_store);
  }
  std::optional<node::sign_in::AuthenticatedCaller> caller;
  // When the store is skipped, for an empty token in kUnknownSession mode or a null store without
  // its own refusal, caller stays empty and the walk ends as an invalid session.
  if (store != nullptr && !(empty && refusals.empty_bearer == EmptyBearer::kUnknownSession)) {
    try {
      caller = node::sign_in::authenticate_bearer(*bearer, *store);
    } catch (const node::sign_in::AuthStoreError& error) {
      // Status 0 marks a table without a store-failure entry; the error is then thrown to the
      // caller.
      if (refusals.store_failed.status == 0) throw http::StoreUnavailable(error.what());
      return refused(OwnerGateStep::kStoreFailed, refusals.store_failed, error.what());
    }
  }
  if (!caller) return refused(OwnerGateStep::kInvalidSession, refusals.invalid_session);
  // A delegated caller carries both its actor and its grant's constraints.
  if (refusals.delegated && (caller->actor || caller->delegation)) {
    return refused(OwnerGateStep::kDelegated, *refusals.delegated);
  }
  // Role and permission are both required.
  if (caller->role != node::sign_in::UserRole::SYSTEM_ADMIN || !caller->has(node::sign_in::Permission::full_access)) {
    return refused(OwnerGateStep::kNotOwner, refusals.not_owner);
  }
  // The token is copied because the view may point into a local of the entry point.
  return OwnerSession{std::move(*caller), std::string(*bearer)};
}

}  // namespace

OwnerGateOutcome owner_gate(std::optional<std::string_view> authorization,
                            const node::sign_in::WaCertStore* store, const OwnerGateRefusals& refusals) {
  const std::optional<std::string> bearer =
      authorization ? node::sign_in::bearer_of(*authorization) : std::nullopt;
  return walk(bearer ? std::optional<std::string_view>(*bearer) : std::nullopt, store, refusals);
}

OwnerGateOutcome owner_gate(const http::Request& request, const node::sign_in::WaCertStore* store,
                            const OwnerGateRefusals& refusals) {
  return owner_gate(request.header("authorization"), store, refusals);
}

OwnerGateOutcome owner_gate_of_bearer(std::string_view bearer, const node::sign_in::WaCertStore* store,
                                      const OwnerGateRefusals& refusals) {
  return walk(bearer, store, refusals);
}

OwnerGateRefusals plain_owner_refusals(std::string_view forbidden) {
  OwnerGateRefusals plain;
  plain.no_bearer = {401, {}, {}, "missing bearer session token"};
  plain.store_failed = {503, {}, {}, "store: "};
  plain.invalid_session = {401, {}, {}, "invalid or expired session"};
  plain.not_owner = {403, {}, {}, forbidden};
  return plain;
}

// Only status and text reach the response; the step, error and reason id are dropped.
http::Response plain_refusal(const OwnerGateRefused& refused) {
  return node::sign_in::json_error(refused.status, refused.text);
}

}  // namespace fenra::server::node
