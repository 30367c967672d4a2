/*
 * Decides whether a request may make the node open a hardware token, and with which PKCS#11
 * library. token_access_of binds the sign-in store and the configuration plane into two callbacks;
 * admit_token_work then calls the owner gate first, reads the setting second and matches the
 * requested module last. The result is either an AdmittedModule or a TokenRefusal whose status and
 * message a route can return as they stand.
 */
#include "routes/accord/token_access.hpp"

#include <exception>
#include <filesystem>

#include "routes/accord/yubikey_tools.hpp"
#include "node/sign_in/store.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/json/writer.hpp"
#include "node/owner_gate.hpp"

namespace fenra::server::routes::accord {

namespace json = base::json;

namespace {

constexpr std::string_view kOwnerSession = "owner_session";
constexpr std::string_view kModuleReason = "pkcs11_module";

// Writes the text as a quoted, escaped JSON string, so a path taken from the request can't break
// up the refusal message it is placed in.
std::string json_text(std::string_view text) { return json::write_compact(json::Value(text)); }

std::string listed(const std::vector<std::string>& paths) {
  json::Array items;
  for (const std::string& path : paths) items.push_back(json::Value(path));
  return json::write_compact(json::Value(std::move(items)));
}

}  // namespace

std::vector<std::string> allowed_pkcs11_modules(const std::optional<json::Value>& setting) {
  // Only an unset or null setting brings in the built-in module. An empty list or a value of
  // another type yields no modules, which admit_pkcs11_module turns into a 403. On a POSIX host,
  // ["/opt/a.so", "b.so", 7] yields just "/opt/a.so".
  if (!setting || setting->is_null()) return {ykcs11_module_path()};
  std::vector<std::string> out;
  if (!setting->is_array()) return out;
  for (const json::Value& item : setting->as_array()) {
    // A relative path would name a different library from each working directory.
    if (item.is_string() && std::filesystem::path(item.as_string()).is_absolute()) {
      out.push_back(item.as_string());
    }
  }
  return out;
}

std::variant<AdmittedModule, TokenRefusal> admit_pkcs11_module(
    const std::vector<std::string>& allowed, const std::optional<std::string>& requested) {
  if (!requested) {
    // The order of the setting matters: its first usable path is the default for requests that
    // name no module.
    if (!allowed.empty()) return AdmittedModule(allowed.front());
    return TokenRefusal{403,
                        "no PKCS#11 module is allowed on this node: the setting " +
                            std::string(kPkcs11ModulesKey) +
                            " names none (a list of absolute paths of the modules the operator "
                            "allows)",
                        kModuleReason};
  }
  for (const std::string& path : allowed) {
    // Plain text equality, with no path normalisation: "/opt/x/../a.so" is refused even where
    // "/opt/a.so" is allowed.
    if (path == *requested) return AdmittedModule(path);
  }
  return TokenRefusal{403,
                      "PKCS#11 module " + json_text(*requested) +
                          " is not allowed on this node: the setting " +
                          std::string(kPkcs11ModulesKey) + " allows " + listed(allowed) +
                          " \u2014 nothing was loaded",
                      kModuleReason};
}

std::optional<TokenRefusal> owner_session_refusal(
    const std::shared_ptr<const node::sign_in::WaCertStore>& certs,
    std::optional<std::string_view> authorization, std::string_view forbidden) {
  // Starts from the common owner refusals carrying the caller's `forbidden` text, then overrides
  // the cases that differ here before the gate reads them.
  node::OwnerGateRefusals refusals = node::plain_owner_refusals(forbidden);
  refusals.no_store = node::OwnerRefusal{503, {}, {}, "store: this node has no sign-in store"};
  // A delegated session speaks for the owner but is not the owner.
  refusals.delegated = refusals.not_owner;
  refusals.empty_bearer = node::EmptyBearer::kMissing;
  auto gated = node::owner_gate(authorization, certs.get(), refusals);
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return TokenRefusal{refused->status, refused->text, kOwnerSession};
  }
  return std::nullopt;
}

TokenAccess token_access_of(const node::NodeRouterParts& parts) {
  TokenAccess access;
  // The callback keeps its own copy of the store pointer, so it does not depend on `parts` after
  // this function returns.
  access.owner_gate = [certs = parts.cert_store](std::optional<std::string_view> authorization) {
    return owner_session_refusal(certs, authorization, kTokenWorkNeedsOwner);
  };
  if (parts.node.engine != nullptr) {
    // Held by shared pointer so that copies of the TokenAccess share one plane, while the callback
    // below still reads the setting again on each call.
    auto plane = std::make_shared<const node::config_plane::ConfigPlane>(node::config_plane::config_plane_of(
        *parts.node.engine, parts.node.signer != nullptr ? parts.node.signer->ed25519 : nullptr));
    access.modules_setting = [plane]() -> std::optional<json::Value> {
      const std::optional<node::config_plane::ConfigEntry> entry =
          node::config_plane::read_config_value(*plane, kPkcs11ModulesKey);
      if (!entry) return std::nullopt;
      return entry->value.to_json();
    };
  }
  return access;
}

std::variant<AdmittedModule, TokenRefusal> admit_token_work(
    const TokenAccess& access, std::optional<std::string_view> authorization,
    const std::optional<std::string>& requested_module) {
  if (!access.owner_gate) {
    return TokenRefusal{503, "store: this node has no sign-in store", kOwnerSession};
  }
  // The owner check must stay ahead of the module check: the 403 for a module lists the allowed
  // paths, and this order shows them only to the owner.
  if (std::optional<TokenRefusal> refused = access.owner_gate(authorization)) return *refused;
  std::optional<json::Value> setting;
  try {
    if (access.modules_setting) setting = access.modules_setting();
  } catch (const std::exception& error) {
    // A failed read refuses the work. Carrying on with `setting` empty would look like an unset
    // setting and admit the built-in module against the operator's choice.
    return TokenRefusal{503, "store: read " + std::string(kPkcs11ModulesKey) + ": " + error.what(),
                        kModuleReason};
  }
  return admit_pkcs11_module(allowed_pkcs11_modules(setting), requested_module);
}

}  // namespace fenra::server::routes::accord
