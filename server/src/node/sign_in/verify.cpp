/*
 * Resolves a bearer along one of two paths chosen by its prefix. A grant token is looked up and
 * its delegation checked again in the federation directory; anything else must be a live session
 * token, whose wa_id leads to a stored certificate. Role and active state are read from that
 * certificate on every call, so a change to either takes effect at the next request. Refusals are
 * logged and return nullopt, while certificate store errors pass through to the caller.
 */
#include "node/sign_in/verify.hpp"

#include <algorithm>
#include <stdexcept>

#include "node/sign_in/store.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"

namespace fenra::server::node::sign_in {

namespace {

constexpr std::string_view kTarget = "fenra_server::auth::session";
constexpr std::string_view kGrantPrefix = "dgrant:";
constexpr std::uint64_t kDelegationDepth = 4;

std::optional<AuthenticatedCaller> delegated_caller(std::string_view bearer,
                                                    const WaCertStore& store) {
  const std::optional<DelegatedGrant> grant = lookup_delegated_grant(bearer);
  if (!grant) {
    base::log::info(kTarget,
                    "bearer refused: a dgrant-prefixed token that no live delegated grant "
                    "matches — expired, revoked, or minted before this process started",
                    {{"branch", "token_unrecognized"}});
    return std::nullopt;
  }
  // Re-checked on every request: a delegation withdrawn in the directory stops at once even
  // though the grant is still in memory.
  bool reachable = false;
  try {
    const auto& directory = store.directory();
    // Thrown only to reach the handler below, so a node without a directory refuses the grant just
    // as it does when the directory read fails.
    if (!directory) throw std::runtime_error("no federation directory on this node");
    reachable = fenra::federation::admission::reachable_under_scope(
        *directory, grant->owner_key_id, grant->actor, grant->scope, kDelegationDepth);
  } catch (const std::exception& error) {
    base::log::warn(kTarget,
                    "delegation reachability re-check failed — rejecting bearer "
                    "(fail-closed)",
                    {{"error", error.what()}});
    return std::nullopt;
  }
  // An unreachable delegation is an ordinary answer and is logged as info; a check that could not
  // be completed is the warning above.
  if (!reachable) {
    base::log::info(kTarget,
                    "delegated device-grant edge no longer reachable (revoked/expired) — "
                    "rejecting bearer",
                    {{"actor", grant->actor}, {"on_behalf_of", grant->on_behalf_of}});
    return std::nullopt;
  }
  base::log::info(kTarget, "delegated device-grant caller",
                  {{"actor", grant->actor}, {"on_behalf_of", grant->on_behalf_of}});
  AuthenticatedCaller caller;
  // wa_id names the party acted for, while name and actor both hold the party acting. Code that
  // needs to know who really made the request must read actor.
  caller.wa_id = grant->on_behalf_of;
  caller.name = grant->actor;
  caller.permissions = permissions_for_role(grant->role);
  caller.actor = grant->actor;
  // The deny and allow lists are carried along, not applied: permissions above is still the full
  // set for the grant's role.
  caller.delegation =
      DelegationConstraints{grant->actions_deny, grant->actions_allow, grant->purpose};
  caller.role = grant->role;
  return caller;
}

}  // namespace

// Looks only at the role's permission list and does not consult delegation, so for a delegated
// caller a true result does not settle whether the action is allowed.
bool AuthenticatedCaller::has(Permission permission) const {
  return std::find(permissions.begin(), permissions.end(), permission) != permissions.end();
}

UserRole session_role_of(engine::lens::WaRole role) noexcept {
  switch (role) {
    case engine::lens::WaRole::root:
      return UserRole::SYSTEM_ADMIN;
    case engine::lens::WaRole::authority:
      return UserRole::AUTHORITY;
    case engine::lens::WaRole::observer:
      break;
  }
  // Also catches a value outside the enumerators, which therefore maps to OBSERVER and not to a
  // higher role.
  return UserRole::OBSERVER;
}

std::optional<AuthenticatedCaller> authenticate_bearer(std::string_view bearer,
                                                       const WaCertStore& store) {
  // The prefix decides for good: a refused grant token is not tried as a session token afterwards.
  if (bearer.size() >= kGrantPrefix.size() && bearer.starts_with(kGrantPrefix)) {
    return delegated_caller(bearer, store);
  }
  if (!is_live_session(bearer)) {
    base::log::info(kTarget,
                    "bearer is not a live session token (not sess-shaped, MAC does not verify, "
                    "or the session was ended by logout) — falling through to the other auth "
                    "modes",
                    {{"branch", "not_a_token"}});
    return std::nullopt;
  }
  // Dereferenced without a test, which relies on is_live_session having accepted the bearer just
  // above. The id is copied into its own string because the parse result ends with this statement.
  const std::string wa_id(parse_session_token(bearer)->wa_id);
  // A logout (or a rotation) between the two checks is seen by the second one.
  if (!is_live_session(bearer)) {
    base::log::info(kTarget,
                    "rejected a session token whose MAC does not verify — forged, tampered, or "
                    "minted before this process started");
    return std::nullopt;
  }
  const std::optional<WaCert> cert = store.get_wa_cert(wa_id);
  if (!cert) {
    base::log::info(kTarget,
                    "bearer refused: the session's MAC verifies but no wa_cert row carries its "
                    "wa_id — the token outlived its account, or this node is reading a different "
                    "database",
                    {{"branch", "cert_absent"}, {"wa_id", wa_id}});
    return std::nullopt;
  }
  // A token can outlast the deactivation of its certificate, so a verified session alone is not
  // enough.
  if (!cert->active) {
    base::log::info(kTarget,
                    "bearer refused: the session's wa_cert row is INACTIVE — the identity was "
                    "deactivated (api-key revoke, duplicate-pair retirement, or an admin act)",
                    {{"branch", "cert_inactive"}, {"wa_id", wa_id}});
    return std::nullopt;
  }
  const UserRole role = session_role_of(cert->role);
  // Placed after every refusal, so an absent or inactive root certificate records no attendance.
  // Delegated callers return earlier and never get here.
  if (cert->role == engine::lens::WaRole::root) mark_owner_attendance();
  AuthenticatedCaller caller;
  caller.wa_id = cert->wa_id;
  caller.name = cert->name;
  caller.permissions = permissions_for_role(role);
  caller.role = role;
  return caller;
}

}  // namespace fenra::server::node::sign_in
