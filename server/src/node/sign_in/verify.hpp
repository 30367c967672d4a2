#pragma once

// Bearer resolution: the one step by which every handler acting for a signed-in person turns
// its bearer into the acting caller. Two kinds of bearer exist, both minted by this process: a
// session token ("sess:...") and a delegated device-grant token ("dgrant:..."); anything else
// resolves to no caller. Every refusal is logged with a reason word; the bearer never is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/sign_in/session.hpp"

namespace fenra::store::lens {
enum class WaRole : std::uint8_t;
}

namespace fenra::server::node::sign_in {

class WaCertStore;

// What a delegated caller carries over from its grant unchanged, for the handlers' delegation
// check.
struct DelegationConstraints {
  std::vector<std::string> actions_deny;
  std::optional<std::vector<std::string>> actions_allow;
  std::optional<std::string> purpose;
};

struct AuthenticatedCaller {
  std::string wa_id;                    // the certificate's, or the grant's on_behalf_of
  std::string name;                     // the certificate's, or the grant's actor
  std::vector<Permission> permissions;  // the role's default set
  std::optional<std::string> actor;     // set exactly for a delegated caller
  std::optional<DelegationConstraints> delegation;
  UserRole role = UserRole::OBSERVER;

  bool has(Permission permission) const;
};

// The certificate role's session role: root SYSTEM_ADMIN, authority AUTHORITY, observer
// OBSERVER.
UserRole session_role_of(store::lens::WaRole role) noexcept;

// The caller, or none. AuthStoreError (thrown) only when reading a session's certificate
// fails; a failing reachability re-check of a grant answers none (fail closed). A root
// session also records the owner's attendance.
std::optional<AuthenticatedCaller> authenticate_bearer(std::string_view bearer,
                                                       const WaCertStore& store);

}  // namespace fenra::server::node::sign_in
