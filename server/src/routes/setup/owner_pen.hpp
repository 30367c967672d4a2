#pragma once

// The owner's pen as this host holds it: the owner's signer read from the user seed folder,
// for the boot and the routes that sign as the owner.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::routes::setup {

// The owner's signer from the user seed folder `keys_dir` (its active alias, `default_alias`
// when none is named), read afresh at each call: null while no owner seed is there; throws
// when one is there but cannot be opened.
std::function<std::shared_ptr<const records::LocalSigner>()> owner_pen_on_host(
    std::filesystem::path keys_dir, std::string default_alias);

}  // namespace fenra::server::routes::setup
