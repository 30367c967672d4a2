#include "fenra/keyring/user_seed.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "fenra/base/path_rules.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

using Seed = std::array<std::uint8_t, 32>;

std::string render(const std::string& message, const std::optional<std::string>& cause) {
  return cause ? fmt::format("{}: {}", message, *cause) : message;
}

// Copies an existing seed file into `seed`; false when there is none (never was, or vanished).
bool read_existing(const std::filesystem::path& path, Seed& seed) {
  std::error_code error;
  detail::FileContent content =
      detail::read_regular_file(path, seed.size(), detail::Links::Refuse, error);
  detail::WipeOnExit wipe_content(content.bytes);
  if (error == std::errc::no_such_file_or_directory) return false;
  if (error) {
    throw UserSeedError(UserSeedError::Kind::Read,
                        fmt::format("read user ed25519 seed {}", path.string()), error.message());
  }
  if (content.length != seed.size()) {
    throw UserSeedError(UserSeedError::Kind::WrongLength,
                        fmt::format("{} must be a 32-byte ed25519 seed", path.string()));
  }
  std::copy(content.bytes.begin(), content.bytes.end(), seed.begin());
  return true;
}

// Mints a seed and claims `path` for it. False when another caller claimed the name first
// (its seed is then the user's; ours is dropped).
bool mint_new(const std::filesystem::path& path, Seed& seed) {
  try {
    crypto::fill_random(seed);
  } catch (const crypto::CryptoError& e) {
    throw UserSeedError(UserSeedError::Kind::Mint,
                        fmt::format("mint user ed25519 seed: {}", e.what()));
  }
  const std::string write_context = fmt::format("write {}", path.string());
  const std::error_code error = detail::publish_new_file(path, seed);
  if (error == std::errc::file_exists) return false;
  if (error) throw UserSeedError(UserSeedError::Kind::Write, write_context, error.message());
  // Created 0600 already; this only tightens bits a umask could not add. Failure is harmless.
  (void)detail::chmod_retrying(path, 0600);
  return true;
}

}  // namespace

UserSeedError::UserSeedError(Kind kind, std::string message, std::optional<std::string> cause)
    : base::Error(render(message, cause)),
      kind_(kind),
      context_(std::move(message)),
      cause_(std::move(cause)) {}

std::unique_ptr<HardwareSigner> load_user_ed25519_signer(std::string_view user_id,
                                                         const std::filesystem::path& seed_dir) {
  try {
    base::check_path_component("user_id", user_id);
  } catch (const base::PathRuleError& e) {
    throw UserSeedError(UserSeedError::Kind::InvalidUserId, e.what());
  }
  try {
    base::check_path("seed_dir", seed_dir.native());
  } catch (const base::PathRuleError& e) {
    throw UserSeedError(UserSeedError::Kind::InvalidSeedDir, e.what());
  }
  std::error_code error;
  std::filesystem::create_directories(seed_dir, error);
  if (error) {
    throw UserSeedError(UserSeedError::Kind::CreateDir,
                        fmt::format("create user seed dir {}", seed_dir.string()), error.message());
  }
  const std::filesystem::path path = seed_dir / fmt::format("{}.ed25519.seed", user_id);

  Seed seed{};
  detail::WipeOnExit wipe_seed(seed);
  // Each round either reads the file or claims the free name; losing a claim means the file
  // now exists, so the next round reads it. A file removed in between is minted again, a few
  // times at most.
  for (int round = 0;; ++round) {
    if (round == detail::kMaxPublishRounds) {
      throw UserSeedError(UserSeedError::Kind::Write, fmt::format("write {}", path.string()),
                          fmt::format("created and removed by another writer {} times in a row",
                                      detail::kMaxPublishRounds));
    }
    if (read_existing(path, seed)) break;
    if (mint_new(path, seed)) break;
  }
  return std::make_unique<Ed25519SoftwareSigner>(
      Ed25519SoftwareSigner::new_with_seed(seed, std::string(user_id)));
}

}  // namespace fenra::keyring
