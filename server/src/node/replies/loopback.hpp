#pragma once

// Refusal pieces handlers across the node put in front of their work: the delegation check of
// an action verb, the cohort word of a first-run claim, and why a caller may not sign as the
// node's owner. The loopback filter itself is the router's (http::require_loopback). None keeps
// state or takes a lock.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/server/http/message.hpp"

namespace fenra::server::node::sign_in {
struct AuthenticatedCaller;
struct DelegationConstraints;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::routes::auth {


// Why a delegation refuses `verb`: none for no delegation or an allowed verb. The verbs
// delegate, wipe, accord_halt and chat_author stay the owner's alone whatever the lists say;
// then the deny list, then the allow list (when the delegation has one) decide.
std::optional<std::string> delegation_permits(const std::optional<node::sign_in::DelegationConstraints>& delegation,
                                              std::string_view verb);

// None when the caller may perform `verb`; else the 403 refusal carrying `reason_id`.
std::optional<http::Response> refuse_delegated_action(const node::sign_in::AuthenticatedCaller& caller,
                                                      std::string_view verb,
                                                      std::string_view reason_id);

// The first-run claim's cohort_scope, trimmed: exactly "self", "family" or "community"; else the
// 400 refusal (auth.claim.cohort_missing for an absent one, auth.claim.cohort_invalid otherwise).
std::variant<std::string, http::Response> require_claim_cohort(
    const std::optional<std::string>& cohort_scope);

enum class OwnerSignatureRefusalKind {
  NotSignedIn,
  NotOwner,
  Delegated,
  NoIdentity,
  NotClaimed,
  IdentityStoreUnavailable,
};
struct OwnerSignatureRefusal {
  OwnerSignatureRefusalKind kind;
  std::string store_error;  // IdentityStoreUnavailable only
};
std::string owner_signature_refusal(const OwnerSignatureRefusal& refusal);

}  // namespace fenra::server::routes::auth
