/*
 * Finds which user identity is active in the seed folder and opens its signer, turning failure
 * into an HTTP answer. The alias file is read again on each call, so a change of the active alias
 * takes effect without a restart.
 */
#include "node/identity/owner_signer.hpp"

#include <fstream>
#include <iterator>
#include <optional>

#include "fenra/records/local_signer.hpp"
#include "node/identity/user_identity.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/text.hpp"

namespace fenra::server::routes::auth {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A file holding " bob\n" gives "bob"; a missing, empty or blank file gives the fallback.
std::string read_active_user_alias(const std::filesystem::path& dir, std::string_view fallback) {
  if (const auto content = read_file(dir / "active_user_alias")) {
    const std::string_view alias = text::trim(*content);
    if (!alias.empty()) return std::string(alias);
  }
  return std::string(fallback);
}

std::variant<std::shared_ptr<const records::LocalSigner>, http::Response> delegation_owner_signer(
    const std::filesystem::path& keys_dir, std::string_view default_alias) {
  const std::string alias = read_active_user_alias(keys_dir, default_alias);
  if (!routes::setup::user_identity_present(keys_dir, alias)) {
    return node::sign_in::json_error(409,
                      "owner federation identity is not available on this node — the responsible "
                      "owner must hold a fed-ID here to sign a delegation");
  }
  // Presence only means that a seed or custody marker exists. Loading can still throw, for
  // instance when the marker names an unsupported custody, and that becomes 503 instead of 409.
  try {
    return routes::setup::load_user_identity(keys_dir, alias).signer;
  } catch (const std::exception& error) {
    return node::sign_in::json_error(503, "resolve owner signer: " + std::string(error.what()));
  }
}

}  // namespace fenra::server::routes::auth
