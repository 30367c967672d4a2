/*
 * Decides whether a caller may go on with an act and words the refusal when not.
 * `delegation_permits` holds the rule for delegated verbs and returns a sentence, which
 * `refuse_delegated_action` wraps in a 403; `require_claim_cohort` returns either the accepted
 * word or a finished 400 response. `owner_signature_refusal` only turns a refusal kind already
 * decided by its caller into text.
 */
#include "node/replies/loopback.hpp"

#include <algorithm>

#include "node/sign_in/refusal.hpp"
#include "node/sign_in/text.hpp"
#include "node/sign_in/verify.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::auth {

namespace {

// Tested before either list, so naming one of these in a delegation's allow list does not grant
// it.
constexpr std::string_view kNeverDelegated[] = {"delegate", "wipe", "accord_halt",
                                                "chat_author"};

bool contains(const std::vector<std::string>& items, std::string_view word) {
  return std::find(items.begin(), items.end(), word) != items.end();
}

}  // namespace

// The returned sentence is also read by code: `delegation_denied_response` tells the refusing rule
// from the endings "deny-list" and "allowed actions". Rewording either ending changes the
// `denied_by` it reports.
std::optional<std::string> delegation_permits(const std::optional<node::sign_in::DelegationConstraints>& delegation,
                                              std::string_view verb) {
  if (!delegation) return std::nullopt;
  const std::string quoted = "'" + std::string(verb) + "'";
  if (std::find(std::begin(kNeverDelegated), std::end(kNeverDelegated), verb) !=
      std::end(kNeverDelegated)) {
    return quoted + " can never be performed by a delegate — it stays the owner's alone";
  }
  if (contains(delegation->actions_deny, verb)) return quoted + " is on this delegation's deny-list";
  // An absent allow list permits whatever the deny list did not catch, whereas a present but empty
  // one refuses every verb. A verb on both lists is refused, since the deny list has already
  // returned.
  if (delegation->actions_allow && !contains(*delegation->actions_allow, verb)) {
    return quoted + " is not in this delegation's allowed actions";
  }
  return std::nullopt;
}

std::optional<http::Response> refuse_delegated_action(const node::sign_in::AuthenticatedCaller& caller,
                                                      std::string_view verb,
                                                      std::string_view reason_id) {
  const std::optional<std::string> refusal = delegation_permits(caller.delegation, verb);
  if (!refusal) return std::nullopt;
  return node::sign_in::auth_refused_response(403, reason_id, *refusal);
}

// Callers must check which alternative they hold: a string is the accepted cohort, a response is
// to be sent as it is.
std::variant<std::string, http::Response> require_claim_cohort(
    const std::optional<std::string>& cohort_scope) {
  if (!cohort_scope) {
    return node::sign_in::auth_refused_response(
        400, "auth.claim.cohort_missing",
        "first-run ROOT claim must carry `cohort_scope` (one of self|family|community)");
  }
  // The match is case-sensitive after trimming: " family " gives "family", but "Family" or an
  // all-blank value gets the invalid refusal, not the missing one. `word` is a view, hence the
  // copy into a string on return.
  const std::string_view word = text::trim(*cohort_scope);
  if (word == "self" || word == "family" || word == "community") return std::string(word);
  return node::sign_in::auth_refused_response(
      400, "auth.claim.cohort_invalid",
      "invalid cohort_scope " + base::json::write_compact(base::json::Value(word)) +
          " — must be one of self|family|community");
}

std::string owner_signature_refusal(const OwnerSignatureRefusal& refusal) {
  // There is no default case, so a compiler can warn when a new kind has no sentence; the empty
  // string after the switch is reached only by a value outside the enumerators.
  switch (refusal.kind) {
    case OwnerSignatureRefusalKind::NotSignedIn:
      return "not signed in — an owner session is required to sign as the owner";
    case OwnerSignatureRefusalKind::NotOwner:
      return "signed in, but not as this node's owner — signing as the owner is the owner's own "
             "act";
    case OwnerSignatureRefusalKind::Delegated:
      return "this is a DELEGATED session. A delegate may act for the owner but may not author "
             "the owner's signature: the signature outlives the delegation, so a temporary grant "
             "would become permanent authority";
    case OwnerSignatureRefusalKind::NoIdentity:
      return "no responsible-user identity minted yet — create the federation ID first";
    case OwnerSignatureRefusalKind::NotClaimed:
      return "this node is not claimed, so it has no owner to sign as — a background loop's "
             "authority IS the owner binding, and there is not one yet";
    case OwnerSignatureRefusalKind::IdentityStoreUnavailable:
      return "identity store unavailable: " + refusal.store_error;
  }
  return {};
}

}  // namespace fenra::server::routes::auth
