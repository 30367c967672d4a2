#include "node/identity/user_identity.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>

#include "fenra/keyring/sealed_seed.hpp"
#include "fenra/keyring/user_seed.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/identity/sealed_user_key.hpp"

namespace fenra::server::routes::setup {

namespace {

namespace fs = std::filesystem;

// The custody named by the marker, trimmed; none when the marker is absent or unreadable.
std::optional<std::string> backend_marker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool user_identity_present(const fs::path& dir, const std::string& alias) {
  std::error_code ec;
  return !dir.empty() && (fs::exists(dir / (alias + ".ed25519.seed"), ec) ||
                          fs::exists(dir / (alias + ".backend"), ec));
}

UserIdentity load_user_identity(const fs::path& dir, const std::string& alias) {
  std::error_code ec;
  const fs::path ed = dir / (alias + ".ed25519.seed");
  const bool seed_here = fs::is_regular_file(ed, ec);
  const std::optional<std::string> backend = backend_marker(dir / (alias + ".backend"));
  if (backend && *backend == "platform-sealed") {
    // Both halves sealed in the keys folder beside the seed folder.
    const fs::path keys = dir.parent_path() / "keys";
    std::shared_ptr<const keyring::HardwareSigner> classical;
    try {
      classical = routes::self::identity::open_sealed_user_ed25519(alias, keys);
    } catch (const std::exception& e) {
      throw std::runtime_error("no user identity at alias " + alias + " under " + dir.string() +
                               ": the platform-sealed Ed25519 half does not open: " + e.what());
    }
    UserIdentity identity;
    identity.signer =
        records::LocalSigner::from_hardware(alias, alias + "-pqc", std::move(classical),
                                            keyring::load_sealed_mldsa65_seed(alias, keys));
    identity.minted_key_id =
        records::format_key_id(alias, std::span(identity.signer->public_key()));
    return identity;
  }
  if (backend && *backend != "software") {
    // A sealed or token-held key is opened where it was minted: this host never signs as the
    // owner through a custody it did not mint under.
    throw std::runtime_error(
        "the user identity at alias " + alias + " is held under " + *backend +
        " custody \u2014 only a software or platform-sealed identity signs here");
  }
  if (!seed_here) {
    throw std::runtime_error("no user identity at alias " + alias + " under " + dir.string());
  }
  std::shared_ptr<const records::LocalSigner> signer;
  const fs::path pq = dir / (alias + ".mldsa65.seed");
  if (fs::is_regular_file(pq, ec)) {
    signer = records::LocalSigner::load(alias, ed, alias + "-pqc", pq);
  } else {
    // The mint keeps the post-quantum half sealed in the keys folder beside the seed folder.
    std::shared_ptr<const keyring::PqcSigner> sealed =
        keyring::load_sealed_mldsa65_seed(alias, dir.parent_path() / "keys");
    std::shared_ptr<const keyring::HardwareSigner> classical =
        keyring::load_user_ed25519_signer(alias, dir);
    signer = records::LocalSigner::from_hardware(alias, alias + "-pqc", std::move(classical),
                                                 std::move(sealed));
  }
  UserIdentity identity;
  identity.minted_key_id = records::format_key_id(alias, std::span(signer->public_key()));
  identity.signer = std::move(signer);
  return identity;
}

}  // namespace fenra::server::routes::setup
