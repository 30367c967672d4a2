#pragma once

// Token work in tests: the owner's session taken as given, and the modules a test's setting
// allows (a SoftHSM2 module stands in for the holder's YubiKey module).

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "routes/accord/token_access.hpp"

namespace fenra::server::routes::accord::test {

// Every caller is the owner; the setting holds `modules`.
inline TokenAccess owner_token_access(std::vector<std::string> modules) {
  TokenAccess access;
  access.owner_gate = [](std::optional<std::string_view>) -> std::optional<TokenRefusal> {
    return std::nullopt;
  };
  access.modules_setting = [modules = std::move(modules)]() -> std::optional<base::json::Value> {
    base::json::Array items;
    for (const std::string& path : modules) items.push_back(base::json::Value(path));
    return base::json::Value(std::move(items));
  };
  return access;
}

// `path` as the check admits it when the setting allows it alone.
inline AdmittedModule admitted_module(const std::string& path) {
  return std::get<AdmittedModule>(admit_pkcs11_module({path}, path));
}

}  // namespace fenra::server::routes::accord::test
