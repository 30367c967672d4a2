#pragma once

// The owner's signer as this host keeps it in the user seed folder: the active alias named by
// "active_user_alias", and the identity under it. Reads files only, afresh at each call; any
// thread.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/server/http/message.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::routes::auth {

// The content of <dir>/active_user_alias trimmed, when that is not empty; else the default.
std::string read_active_user_alias(const std::filesystem::path& dir, std::string_view fallback);

// The owner's federation signer from the user seed folder: the active alias's
// <alias>.ed25519.seed and <alias>.mldsa65.seed. 409 when there is none, 503 when it cannot
// be opened.
std::variant<std::shared_ptr<const records::LocalSigner>, http::Response> delegation_owner_signer(
    const std::filesystem::path& keys_dir, std::string_view default_alias);

}  // namespace fenra::server::routes::auth
