#pragma once

// Token work: the node opening a holder's hardware token through a PKCS#11 module, a shared
// library loaded into the node's own process (and into the `pkcs11-tool` runs beside it). Which
// libraries may be loaded is the operator's choice, named in the setting accord.pkcs11_modules
// (a JSON list of absolute paths; unset: the built-in YKCS11 module). A request may pick one of
// them by its exact path, never another; and only the owner's session asks the node to do token
// work at all. Both checks run before any module is loaded, any tool is run or any USB folder
// is touched.
//
// Threads: any. admit_token_work blocks on the sign-in store and the configuration plane; no
// lock is held.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::accord {

inline constexpr std::string_view kPkcs11ModulesKey = "accord.pkcs11_modules";

// Why token work is refused. `reason` is "owner_session" (the caller is not the owner's live
// session, or the sign-in store failed) or "pkcs11_module" (the module is not allowed, or the
// setting could not be read).
struct TokenRefusal {
  int status = 403;
  std::string message;
  std::string_view reason;
};

class AdmittedModule;
std::variant<AdmittedModule, TokenRefusal> admit_pkcs11_module(
    const std::vector<std::string>& allowed, const std::optional<std::string>& requested);

// A module path the operator's setting allows, as admit_pkcs11_module found it. Nothing else
// makes one, so every path that reaches a loader has passed the check.
class AdmittedModule {
 public:
  const std::string& path() const noexcept { return path_; }

 private:
  friend std::variant<AdmittedModule, TokenRefusal> admit_pkcs11_module(
      const std::vector<std::string>& allowed, const std::optional<std::string>& requested);
  explicit AdmittedModule(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The modules the setting allows: unset, { ykcs11_module_path() }; a JSON array, its string
// elements that are absolute paths, in order; any other value, none at all.
std::vector<std::string> allowed_pkcs11_modules(const std::optional<base::json::Value>& setting);

// `requested` (the request's `pkcs11.module_path`) when it equals an allowed path byte for byte;
// when the request names none, the first allowed one. Otherwise 403 naming the path, the setting
// and what it allows.
std::variant<AdmittedModule, TokenRefusal> admit_pkcs11_module(
    const std::vector<std::string>& allowed, const std::optional<std::string>& requested);

// The owner gate over the sign-in store: none when `authorization` carries a live bearer of the
// node's owner (SYSTEM_ADMIN with full access, not a delegated session); else 401 "missing
// bearer session token", 503 "store: {error}", 401 "invalid or expired session" or 403
// `forbidden`. Reads only.
std::optional<TokenRefusal> owner_session_refusal(
    const std::shared_ptr<const node::sign_in::WaCertStore>& certs,
    std::optional<std::string_view> authorization, std::string_view forbidden);

inline constexpr std::string_view kTokenWorkNeedsOwner =
    "hardware signing on this node requires the owner (SYSTEM_ADMIN) role";

// What the routes that do token work consult; copied into each route's state.
struct TokenAccess {
  // The setting's stored value, read afresh for each request; none when unset. May throw (a
  // store failure). Empty: the setting is unset.
  std::function<std::optional<base::json::Value>()> modules_setting;
  // None when the `authorization` header value is the owner's live session, else the refusal.
  // Empty: no sign-in store, so every request is refused.
  std::function<std::optional<TokenRefusal>(std::optional<std::string_view> authorization)>
      owner_gate;
};

// Over the node's sign-in store and configuration plane (the setting unset without an engine).
TokenAccess token_access_of(const node::NodeRouterParts& parts);

// The owner gate, then the setting and the module: what this request's token work may load.
std::variant<AdmittedModule, TokenRefusal> admit_token_work(
    const TokenAccess& access, std::optional<std::string_view> authorization,
    const std::optional<std::string>& requested_module);

}  // namespace fenra::server::routes::accord
