#pragma once

// The gates handlers put in front of their work once a bearer can be resolved: the permission
// gate of the API-key and service-token routes, the owner gate (who the node's single
// responsible owner is) and the signer check (may this key sign for that identity). Each runs
// on the request's thread and holds no lock of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "node/sign_in/verify.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::node::sign_in {

class WaCertStore;

// The bearer of an `Authorization` value: visible ASCII and tabs, at least 7 bytes, exactly
// "Bearer " first; the rest trimmed of white space (possibly empty). None otherwise.
std::optional<std::string> bearer_of(std::string_view authorization);

// The caller whose session the request's bearer names, or the plain refusal: 401 "missing bearer
// session token", 503 "store: ...", 401 "invalid or expired session" (also when there is no
// store to resolve it against).
std::variant<http::Response, AuthenticatedCaller> session_caller(const http::Request& request,
                                                                 const WaCertStore* store);

// The node owner's full-access session (role SYSTEM_ADMIN holding full_access), or the refusals
// of `session_caller` and then 403 `forbidden`.
std::variant<http::Response, AuthenticatedCaller> require_owner_session(
    const http::Request& request, const WaCertStore* store, std::string_view forbidden);

// The caller holding manage_user_permissions, or the plain refusal: 401 "missing bearer session
// token", 503 "store: ...", 401 "invalid or expired session", 403 "requires
// manage_user_permissions".
std::variant<http::Response, AuthenticatedCaller> require_manage_user_permissions(
    const http::Request& request, const WaCertStore& store);

// The key id of the node's single responsible owner; none when unowned, ambiguous or unreadable
// (fail closed, each logged as a WARN).
std::optional<std::string> resolve_node_owner(
    const std::shared_ptr<const fenra::federation::FederationDirectory>& directory,
    std::string_view node_key_id);

// The signer is the identity itself (no directory read) or one of its active occurrences; a
// directory that cannot be read answers false.
bool signer_is_identity_or_occurrence(
    const std::shared_ptr<const fenra::federation::FederationDirectory>& directory,
    std::string_view signer_key_id, std::string_view identity_key_id);

}  // namespace fenra::server::node::sign_in
