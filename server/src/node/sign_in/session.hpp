#pragma once

// The bearers this process mints and the process-wide state behind them. A session token
// "sess:{wa_id}:{nonce}.{tag}" binds one wa_id by an HMAC-SHA-256 tag under a per-process
// secret; a delegated-grant token "dgrant:{random}" is only the key of an in-memory grant. The
// secret, the revocation set and the grant table are never stored, logged or sent: a process
// restart signs everybody out.
//
// Locks: the session secret behind a reader-writer lock (readers copy the bytes out); the
// revocation set behind a mutex, which the rotation holds while it takes the secret's write
// lock (never the other way round); the grant table behind a mutex of its own, never held with
// another; the owner-attendance instant behind its own mutex. None is held across a call out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::server::node::sign_in {

// In this order; the upper-case word is the role's text wherever a role is shown.
enum class UserRole : std::uint8_t { OBSERVER, ADMIN, AUTHORITY, SYSTEM_ADMIN, SERVICE_ACCOUNT };
std::string_view user_role_word(UserRole role) noexcept;

// In this order; the numbers are the permission's place in the role sets.
enum class Permission : std::uint8_t {
  view_messages,
  view_telemetry,
  view_reasoning,
  view_config,
  view_memory,
  view_audit,
  view_tools,
  view_logs,
  send_messages,
  manage_config,
  runtime_control,
  manage_incidents,
  manage_tasks,
  manage_filters,
  trigger_analysis,
  resolve_deferrals,
  provide_guidance,
  grant_permissions,
  manage_user_permissions,
  full_access,
  emergency_shutdown,
  manage_sensitive_config,
};
inline constexpr std::size_t kPermissionCount = 22;
std::string_view permission_word(Permission permission) noexcept;

// The default permission set of a role.
std::vector<Permission> permissions_for_role(UserRole role);

// A failed draw from the secure random source; the text names what the draw was for
// ("CSPRNG for session token"). Nothing was minted, stored or rotated.
class SessionRandomError : public base::Error {
 public:
  using Error::Error;
};

// The revocation set's cap: a logout that finds this many nonces rotates the secret instead.
inline constexpr std::size_t kSessionRevocationCap = 4096;

// HMAC-SHA-256 under the session secret over wa_id, 0x1F, nonce; base64url without padding.
std::string session_mac(std::string_view wa_id, std::string_view nonce);
std::string mint_session_token(std::string_view wa_id);

// The fields of a session-shaped text: "sess:", the wa_id up to the last ':', the nonce up to
// the first '.' after it, the tag after that. None when the text is not so shaped.
struct SessionTokenParts {
  std::string_view wa_id;
  std::string_view nonce;
  std::string_view tag;
};
std::optional<SessionTokenParts> parse_session_token(std::string_view token) noexcept;

// The tag verifies under the current secret (constant-time comparison).
bool verify_session_token(std::string_view token);
// verify_session_token and the nonce not logged out.
bool is_live_session(std::string_view token);
// Ends the session of a verified token; at the cap, rotates the secret and clears the set.
void revoke_session(std::string_view token);

// The sign-in answer: {"access_token","token_type":"Bearer","expires_in","role","user_id"} in
// that order, compact, with a freshly minted token.
std::string token_response(std::string_view wa_id, UserRole role, std::int64_t expires_in);

// A device acting for an identity under a delegates_to edge.
struct DelegatedGrant {
  std::string actor;
  std::string on_behalf_of;
  std::string owner_key_id;
  UserRole role = UserRole::OBSERVER;
  std::string scope;
  std::vector<std::string> actions_deny;
  std::optional<std::vector<std::string>> actions_allow;
  std::optional<std::string> purpose;
  std::optional<std::string> purpose_fallback;
  std::optional<std::string> attestation_id;
  std::uint64_t issued_at = 0;   // Unix seconds
  std::uint64_t expires_at = 0;  // first Unix second at which the grant is no longer live
};

std::string mint_delegated_grant_token(DelegatedGrant grant);
// A copy of the live grant stored under exactly `token`; an expired one is removed.
std::optional<DelegatedGrant> lookup_delegated_grant(std::string_view token);
void remove_delegated_grant(std::string_view token);

// What a client is told about the live grant behind a "dgrant:" bearer: members actor,
// on_behalf_of, owner_key_id, role, scope (a one-element list), purpose (or its fallback, or
// null), sub_delegation (false), issued_at, expires_at, expires_in (never below 0),
// attestation_id, actions_allow, actions_deny, in that order. None for anything but a live
// grant's token.
std::optional<std::string> resolve_delegated_grant(std::string_view token);
void remove_grants_of_actor(std::string_view actor);

// The moment the node's owner was last seen (a root session resolved), on the steady clock.
void mark_owner_attendance();
std::optional<std::chrono::steady_clock::time_point> owner_last_seen();

}  // namespace fenra::server::node::sign_in
