/*
 * Wraps the delegation route's signer lookup in a callable and reduces its answers to a signer,
 * null or an exception.
 */
#include "routes/setup/owner_pen.hpp"

#include <stdexcept>
#include <variant>

#include "fenra/records/local_signer.hpp"
#include "fenra/server/http/message.hpp"
#include "node/identity/owner_signer.hpp"

namespace fenra::server::routes::setup {

std::function<std::shared_ptr<const records::LocalSigner>()> owner_pen_on_host(
    std::filesystem::path keys_dir, std::string default_alias) {
  // Folder and alias are moved into the closure, so it stays usable after this function's
  // arguments are gone.
  return [keys_dir = std::move(keys_dir),
          alias = std::move(default_alias)]() -> std::shared_ptr<const records::LocalSigner> {
    auto pen = routes::auth::delegation_owner_signer(keys_dir, alias);
    if (auto* signer = std::get_if<std::shared_ptr<const records::LocalSigner>>(&pen)) {
      return *signer;
    }
    // 409: no owner seed here; otherwise the seed could not be opened.
    const http::Response& refused = std::get<http::Response>(pen);
    if (refused.status == 409) return nullptr;
    // The refusal's body becomes the exception text.
    throw std::runtime_error(refused.body);
  };
}

}  // namespace fenra::server::routes::setup
