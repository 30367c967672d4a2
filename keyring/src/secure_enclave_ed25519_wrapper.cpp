/*
 * Keeps an Ed25519 seed on disk, sealed with ECIES to a P-256 wrapper key looked up by its
 * keychain tag, and signs with the opened seed in process memory. Construction makes sure the
 * wrapper key exists; an import seals a seed, writes the key file and then fills the cache.
 * Signing, the public key and the accessibility check all go through one loader, which prefers the
 * cached seed and otherwise decrypts the file and caches the result. The cached seed is guarded by
 * a reader-writer lock.
 */
#include "fenra/keyring/secure_enclave_ed25519_wrapper.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"
#include "file_util.hpp"
#include "secure_enclave_wrapper_key.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kTarget = "fenra_keyring::secure_enclave_ed25519";

std::string os_error(int code) { return std::error_code(code, std::system_category()).message(); }

// The platform's error text is optional: with "denied" the message reads "ECIES decryption failed:
// denied", without it the part after the colon is left out.
std::string platform_text(std::string_view what, const std::optional<std::string>& error) {
  return error ? fmt::format("{}: {}", what, *error) : std::string(what);
}

}  // namespace

WrappedEd25519Store::~WrappedEd25519Store() = default;

// The file path and tag are built from the members, because the parameters have been moved from by
// then. Alias "node" gives the file node.ed25519.enc and the tag node_ed25519_wrapper; changing
// either pattern would orphan keys already stored. Throws if no wrapper key is found and none can
// be created.
SecureEnclaveEd25519Wrapper::SecureEnclaveEd25519Wrapper(
    std::string alias, std::filesystem::path storage_dir,
    std::shared_ptr<const EnclaveKeychain> keychain)
    : alias_(std::move(alias)),
      storage_dir_(std::move(storage_dir)),
      key_file_(storage_dir_ / (alias_ + ".ed25519.enc")),
      wrapper_key_tag_(alias_ + "_ed25519_wrapper"),
      keychain_(std::move(keychain)) {
  detail::ensure_wrapper_key(
      *keychain_, wrapper_key_tag_, alias_,
      {.generating = "Generating SE ECIES wrapper key",
       .generated = "ECIES wrapper key generated",
       .entitlement =
           "Secure Enclave unavailable: the process is not code-signed with the entitlement the "
           "Secure Enclave requires; using a keychain-held P-256 wrapper key (software-grade "
           "custody) instead",
       .keychain_minted = {}});
}

SecureEnclaveEd25519Wrapper::~SecureEnclaveEd25519Wrapper() = default;  // the seed wipes itself

// A path that cannot be examined counts as absent instead of throwing.
bool SecureEnclaveEd25519Wrapper::exists() const {
  std::error_code ec;
  return std::filesystem::exists(key_file_, ec) && !ec;
}

// The copy is made before the exclusive lock is taken, so readers wait only for the assignment.
// The caller must not hold the cache lock in either mode.
void SecureEnclaveEd25519Wrapper::cache(std::span<const std::uint8_t, 32> seed) const {
  crypto::SecretBytes<32> copy;
  std::copy(seed.begin(), seed.end(), copy.mutable_bytes().begin());
  std::unique_lock lock(cache_mutex_);
  cached_seed_ = copy;  // the replaced seed is wiped by its assignment
}

void SecureEnclaveEd25519Wrapper::import_key(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) {
    throw KeyringError::invalid_key(
        fmt::format("Ed25519 key must be 32 bytes, got {}", seed.size()));
  }
  // Only looks the wrapper key up and never creates it here: if it has gone since construction,
  // the import fails with KeyNotFound and the key file stays as it was.
  const auto key = detail::find_wrapper_key(*keychain_, wrapper_key_tag_);
  auto sealed = keychain_->ecies_encrypt(*key, seed);
  switch (sealed.status) {
    case EnclaveKeychain::CryptResult::Status::Ok:
      break;
    case EnclaveKeychain::CryptResult::Status::NoPublicKey:
      throw KeyringError::hardware_error("Failed to get public key from SE wrapper key");
    case EnclaveKeychain::CryptResult::Status::Failed:
      throw KeyringError::hardware_error(platform_text("ECIES encryption failed", sealed.error));
  }
  std::error_code ec;
  std::filesystem::create_directories(storage_dir_, ec);
  if (ec) throw KeyringError::storage_failed("Failed to create storage directory: " + ec.message());
  // Replaced whole through a temporary file: a process killed mid-write leaves the old key file
  // or the new one, never a torn one that would lose the key.
  detail::ReplaceStage stage;
  if (const auto error = detail::replace_file(key_file_, sealed.data, stage)) {
    if (stage == detail::ReplaceStage::Create) {
      throw KeyringError::storage_failed("Failed to create encrypted key file: " + error.message());
    }
    throw KeyringError::storage_failed("Failed to write encrypted key: " + error.message());
  }
  // Cached only once the file is in place, so a failed import leaves the previous seed in use. The
  // size check above is what makes first<32>() valid.
  cache(seed.first<32>());
  base::log::info(kTarget, "Ed25519 key imported with SE ECIES encryption", {{"alias", alias_}});
}

// Returns a key pair built from the seed by value, so the caller holds no reference into the
// cache. Two threads that both miss the cache may each decrypt the file.
crypto::Ed25519KeyPair SecureEnclaveEd25519Wrapper::load_signing_key() const {
  {
    // The inner block ends the shared lock before cache() asks for the exclusive one; holding both
    // in one thread would deadlock.
    std::shared_lock lock(cache_mutex_);
    if (cached_seed_) return crypto::ed25519_keypair_from_seed(cached_seed_->bytes());
  }
  std::ifstream in(key_file_, std::ios::binary);
  Bytes sealed;
  if (in) sealed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    throw KeyringError::storage_failed("Failed to read encrypted key file: " + os_error(errno));
  }
  const auto key = detail::find_wrapper_key(*keychain_, wrapper_key_tag_);
  auto opened = keychain_->ecies_decrypt(*key, sealed);
  // Set up before the status and length checks, so the plaintext is wiped on the throwing paths
  // too.
  detail::WipeOnExit wipe(opened.data);
  if (opened.status != EnclaveKeychain::CryptResult::Status::Ok) {
    throw KeyringError::hardware_error(platform_text("ECIES decryption failed", opened.error));
  }
  if (opened.data.size() != 32) {
    throw KeyringError::invalid_key(
        fmt::format("Decrypted key has invalid length: {} (expected 32)", opened.data.size()));
  }
  const std::span<const std::uint8_t, 32> seed(opened.data.data(), 32);
  cache(seed);
  return crypto::ed25519_keypair_from_seed(seed);
}

crypto::Ed25519PublicKey SecureEnclaveEd25519Wrapper::get_public_key() const {
  return load_signing_key().public_key();  // the local copy wipes its seed as it goes
}

crypto::Ed25519Signature SecureEnclaveEd25519Wrapper::sign(
    std::span<const std::uint8_t> message) const {
  return load_signing_key().sign(message);
}

// Really decrypts unless the seed is cached, so a file whose wrapper key is lost reports false. A
// success leaves the seed in the cache.
bool SecureEnclaveEd25519Wrapper::is_accessible() const {
  if (!exists()) return false;
  try {
    load_signing_key();
    return true;
  } catch (const KeyringError& error) {
    base::log::warn(kTarget, "SE key accessibility check: FAILED (file exists but cannot decrypt)",
                    {{"alias", alias_}, {"error", error.what()}});
    return false;
  }
}

// Drops the cached seed first, since a cached seed would keep signing after its file is gone. The
// wrapper key stays in the keychain, and a missing file is no error.
void SecureEnclaveEd25519Wrapper::delete_key() {
  {
    std::unique_lock lock(cache_mutex_);
    cached_seed_.reset();
  }
  if (exists()) {
    std::error_code ec;
    std::filesystem::remove(key_file_, ec);
    if (ec)
      throw KeyringError::storage_failed("Failed to delete encrypted key file: " + ec.message());
  }
  base::log::info(kTarget, "SE-wrapped Ed25519 key deleted", {{"alias", alias_}});
}

}  // namespace fenra::keyring
