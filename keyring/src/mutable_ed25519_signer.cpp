#include "fenra/keyring/mutable_ed25519_signer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "file_util.hpp"

namespace fenra::keyring {

namespace {

constexpr std::string_view kLogTarget = "fenra_keyring::mutable_signer";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The directory of the wrapped store, which is also the platform data directory.
std::filesystem::path wrapped_store_dir() {
  if (auto dir = env_text("FENRA_DATA_DIR")) return *dir;
  const std::filesystem::path home = detail::home_directory();
  if (home.empty()) return ".";
  return home / "Library/Application Support" / "fenra-verify";
}

std::string os_error(int code) { return std::error_code(code, std::system_category()).message(); }

}  // namespace

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + base::quoted_debug(*text, base::DebugEscapes::kUnicodeControls) + ")";
}

MutableEd25519Signer::MutableEd25519Signer(std::string alias) : alias_(std::move(alias)) {
  const auto data_dir = env_text("FENRA_DATA_DIR");
  const auto key_path = env_text("FENRA_KEY_PATH");
  base::log::info(kLogTarget, "VERIFY MutableEd25519Signer::new - initializing",
                  {{"alias", alias_},
                   {"fenra_data_dir", debug_optional_text(data_dir)},
                   {"fenra_key_path", debug_optional_text(key_path)}});
  // No key store on this build target can wrap an Ed25519 key, so the signer is software-only.
  base::log::warn(kLogTarget, "Failed to initialize SE wrapper - falling back to software-only",
                  {{"alias", alias_},
                   {"error", KeyringError::no_platform_support().what()},
                   {"dir", wrapped_store_dir().string()}});
  base::log::info(kLogTarget, "Ed25519SoftwareSigner: created (no key loaded)",
                  {{"alias", alias_}});
  try {
    if (load_persisted_key() == Loaded::kLoaded) {
      base::log::info(kLogTarget, "Loaded persisted Ed25519 key from storage", {{"alias", alias_}});
    } else {
      base::log::debug(kLogTarget, "No persisted Ed25519 key found", {{"alias", alias_}});
    }
  } catch (const KeyringError& error) {
    base::log::warn(kLogTarget, "Failed to load persisted key (will start fresh)",
                    {{"alias", alias_}, {"error", error.what()}});
  } catch (const std::exception& error) {
    base::log::error(kLogTarget,
                     "PANIC while loading persisted key (keystore corruption?) - starting fresh",
                     {{"alias", alias_}, {"panic", error.what()}});
  } catch (...) {
    base::log::error(kLogTarget,
                     "PANIC while loading persisted key (keystore corruption?) - starting fresh",
                     {{"alias", alias_}, {"panic", "unknown panic"}});
  }
}

MutableEd25519Signer::~MutableEd25519Signer() = default;  // the key pair wipes its secret

std::filesystem::path MutableEd25519Signer::resolve_storage_path() const {
  const std::string file_name = alias_ + ".key";
  if (auto key_path = env_text("FENRA_KEY_PATH")) {
    base::log::debug(kLogTarget, "Using FENRA_KEY_PATH for key storage", {{"path", *key_path}});
    return *key_path;
  }
  if (auto data_dir = env_text("FENRA_DATA_DIR")) {
    const std::filesystem::path path = std::filesystem::path(*data_dir) / file_name;
    base::log::debug(kLogTarget, "Using FENRA_DATA_DIR for key storage", {{"path", path.string()}});
    return path;
  }
  const std::filesystem::path home = detail::home_directory();
  if (!home.empty()) {
    const std::filesystem::path dir = home / "Library/Application Support" / "fenra-verify";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      base::log::warn(kLogTarget, "Failed to create fenra-verify data directory",
                      {{"error", ec.message()}, {"path", dir.string()}});
    }
    const std::filesystem::path path = dir / file_name;
    base::log::debug(kLogTarget, "Using platform data dir for key storage",
                     {{"path", path.string()}});
    return path;
  }
  base::log::warn(kLogTarget, "No suitable data directory found - using current directory");
  return std::filesystem::path(".") / file_name;
}

void MutableEd25519Signer::remember_path(const std::filesystem::path& path) {
  std::unique_lock lock(path_mutex_);
  storage_path_ = path;
}

std::optional<std::filesystem::path> MutableEd25519Signer::storage_path() const {
  std::shared_lock lock(path_mutex_);
  return storage_path_;
}

void MutableEd25519Signer::install(std::span<const std::uint8_t, 32> seed) {
  auto pair = std::make_unique<crypto::Ed25519KeyPair>(crypto::ed25519_keypair_from_seed(seed));
  {
    std::unique_lock lock(key_mutex_);
    key_ = std::move(pair);  // the replaced pair wipes its seed as it is destroyed
  }
  base::log::info(kLogTarget, "Ed25519 key imported successfully", {{"alias", alias_}});
}

MutableEd25519Signer::Loaded MutableEd25519Signer::load_persisted_key() {
  const std::filesystem::path path = resolve_storage_path();
  remember_path(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) {
    base::log::debug(kLogTarget, "No persisted key file found", {{"path", path.string()}});
    return Loaded::kNotLoaded;
  }
  base::log::info(kLogTarget, "Found persisted key file, loading...", {{"path", path.string()}});
  std::ifstream in(path, std::ios::binary);
  Bytes bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    const std::string error = os_error(errno);
    base::log::error(kLogTarget, "Failed to read key file",
                     {{"path", path.string()}, {"error", error}});
    throw KeyringError::storage_failed("Failed to read key file: " + error);
  }
  detail::WipeOnExit wipe(bytes);
  if (bytes.size() != 32) {
    base::log::error(kLogTarget, "Invalid key file size (expected 32 bytes)",
                     {{"path", path.string()}, {"len", bytes.size()}});
    throw KeyringError::invalid_key("Key file has invalid size: " + std::to_string(bytes.size()) +
                                    " (expected 32)");
  }
  install(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  base::log::info(kLogTarget, "Successfully loaded persisted Ed25519 key (software-only)",
                  {{"path", path.string()}});
  return Loaded::kLoaded;
}

bool MutableEd25519Signer::persist_key() {
  const std::filesystem::path path = resolve_storage_path();
  remember_path(path);
  std::shared_lock lock(key_mutex_);
  if (!key_) {
    base::log::debug(kLogTarget, "No key loaded to persist");
    return false;
  }
  const std::filesystem::path parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      base::log::error(kLogTarget, "Failed to create key storage directory",
                       {{"path", path.string()}, {"error", ec.message()}});
      throw KeyringError::storage_failed("Failed to create directory: " + ec.message());
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string error = os_error(errno);
    base::log::error(kLogTarget, "Failed to create key file",
                     {{"path", path.string()}, {"error", error}});
    throw KeyringError::storage_failed("Failed to create key file: " + error);
  }
  detail::Fd owned(fd);
  const auto seed = key_->seed();
  std::size_t done = 0;
  while (done < seed.size()) {
    const ssize_t n = ::write(fd, seed.data() + done, seed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string error = n == 0 ? "failed to write whole buffer" : os_error(errno);
      base::log::error(kLogTarget, "Failed to write key file",
                       {{"path", path.string()}, {"error", error}});
      throw KeyringError::storage_failed("Failed to write key file: " + error);
    }
    done += static_cast<std::size_t>(n);
  }
  base::log::info(kLogTarget, "Persisted Ed25519 key to storage", {{"path", path.string()}});
  return true;
}

bool MutableEd25519Signer::delete_persisted_key() {
  const std::filesystem::path path = storage_path().value_or(resolve_storage_path());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) {
    base::log::debug(kLogTarget, "No persisted key file to delete", {{"path", path.string()}});
    return false;
  }
  std::filesystem::remove(path, ec);
  if (ec) {
    base::log::error(kLogTarget, "Failed to delete key file",
                     {{"path", path.string()}, {"error", ec.message()}});
    throw KeyringError::storage_failed("Failed to delete key file: " + ec.message());
  }
  base::log::info(kLogTarget, "Deleted persisted key file", {{"path", path.string()}});
  return true;
}

void MutableEd25519Signer::import_key(std::span<const std::uint8_t> key) {
  base::log::info(kLogTarget, "VERIFY MutableEd25519Signer::import_key - importing key",
                  {{"key_len", key.size()},
                   {"hardware_backed", false},
                   {"fenra_data_dir", debug_optional_text(env_text("FENRA_DATA_DIR"))}});
  if (key.size() != 32) {
    base::log::error(kLogTarget, "import_key: invalid key length",
                     {{"alias", alias_}, {"key_len", key.size()}});
    throw KeyringError::invalid_key("Ed25519 key must be 32 bytes, got " +
                                    std::to_string(key.size()) + " bytes");
  }
  install(std::span<const std::uint8_t, 32>(key.data(), 32));
  base::log::info(kLogTarget, "Key imported to memory, attempting to persist...");
  try {
    if (persist_key()) {
      base::log::info(kLogTarget, "Key successfully persisted to storage");
    } else {
      base::log::warn(kLogTarget,
                      "Key imported to memory but NOT persisted (no storage path). Key will be "
                      "lost when process exits!");
    }
  } catch (const KeyringError& error) {
    base::log::error(
        kLogTarget,
        "Key imported to memory but persistence FAILED. Key will be lost when process exits!",
        {{"error", error.what()}});
  }
}

void MutableEd25519Signer::generate_key() {
  base::log::info(kLogTarget, "MutableEd25519Signer::generate_key - generating new Ed25519 key",
                  {{"hardware_available", false}});
  ensure_rng_healthy();
  crypto::SecretBytes<32> seed;
  try {
    crypto::fill_random(seed.mutable_bytes());
  } catch (const crypto::CryptoError& error) {
    throw KeyringError::key_generation_failed(
        std::string("RNG health check failed; refusing to mint: ") + error.what());
  }
  import_key(seed.bytes());
  base::log::info(kLogTarget, "New Ed25519 key generated and stored");
}

void MutableEd25519Signer::clear_key() {
  base::log::info(kLogTarget, "MutableEd25519Signer::clear_key - clearing key");
  {
    std::unique_lock lock(key_mutex_);
    if (key_) {
      base::log::info(kLogTarget, "Ed25519 key cleared", {{"alias", alias_}});
      key_.reset();
    }
  }
  try {
    if (delete_persisted_key()) {
      base::log::info(kLogTarget, "Key cleared from memory and deleted from storage");
    } else {
      base::log::debug(kLogTarget, "Key cleared from memory (no persisted key to delete)");
    }
  } catch (const KeyringError& error) {
    base::log::warn(kLogTarget, "Key cleared from memory but failed to delete from storage",
                    {{"error", error.what()}});
  }
}

bool MutableEd25519Signer::has_key() const {
  bool held;
  {
    std::shared_lock lock(key_mutex_);
    held = key_ != nullptr;
  }
  base::log::debug(kLogTarget, "MutableEd25519Signer::has_key check",
                   {{"has_key", held}, {"hardware_backed", false}});
  return held;
}

std::optional<crypto::Ed25519PublicKey> MutableEd25519Signer::get_public_key() const {
  std::shared_lock lock(key_mutex_);
  if (!key_) return std::nullopt;
  return key_->public_key();
}

std::optional<Bytes> MutableEd25519Signer::get_seed() const {
  std::shared_lock lock(key_mutex_);
  if (!key_) return std::nullopt;
  const auto seed = key_->seed();
  return Bytes(seed.begin(), seed.end());
}

crypto::Ed25519Signature MutableEd25519Signer::sign(std::span<const std::uint8_t> message) const {
  std::shared_lock lock(key_mutex_);
  if (!key_) throw KeyringError::key_not_found(alias_);
  return key_->sign(message);
}

std::string MutableEd25519Signer::diagnostics() const {
  const auto path = storage_path();
  std::string out = "MutableEd25519Signer diagnostics:\n";
  out += "- alias: " + alias_ + "\n";
  out += std::string("- has_key: ") + (has_key() ? "true" : "false") + "\n";
  out += "- hardware_backed: false - DISABLED (software-only)\n";
  out += "- storage_path: " +
         debug_optional_text(path ? std::optional<std::string>(path->string()) : std::nullopt) +
         "\n";
  out += "- FENRA_KEY_PATH: " + debug_optional_text(env_text("FENRA_KEY_PATH")) + "\n";
  out += "- FENRA_DATA_DIR: " + debug_optional_text(env_text("FENRA_DATA_DIR"));
  return out;
}

}  // namespace fenra::keyring
