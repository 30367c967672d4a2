#pragma once

// The device's Ed25519 identity as the exported C functions hold it: a key that can be
// imported, generated, persisted to a key file, loaded again at the next start and cleared
// while the process runs.
//
// Key file: exactly the 32 raw seed bytes, mode 0600, named "{alias}.key" and resolved afresh
// on every use: FENRA_KEY_PATH (a complete file path) when set, else FENRA_DATA_DIR/{alias}.key,
// else {home}/Library/Application Support/fenra-verify/{alias}.key, else ./{alias}.key.
//
// The Secure-Enclave-wrapped key store does not exist on this build target, so the signer is
// always software-only ("hardware backed" is false and no hardware marker is ever raised).
//
// Thread-safe: the in-memory key is behind a reader-writer lock and the cached key-file path
// behind a second one; the two are never held together. Seeds that are dropped or replaced are
// wiped first.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

class MutableEd25519Signer {
 public:
  // Never fails: a key file that cannot be loaded is logged and the signer starts empty.
  explicit MutableEd25519Signer(std::string alias);
  ~MutableEd25519Signer();
  MutableEd25519Signer(const MutableEd25519Signer&) = delete;
  MutableEd25519Signer& operator=(const MutableEd25519Signer&) = delete;

  // Installs 32 seed bytes (replacing a loaded key) and persists them; a failed persistence is
  // logged and the key stays in memory. Throws InvalidKey "Ed25519 key must be 32 bytes, got N
  // bytes" for another length, before anything changes.
  void import_key(std::span<const std::uint8_t> key);
  // The RNG gate, 32 fresh bytes, import_key. Throws the gate's KeyringError, or
  // KeyGenerationFailed "RNG health check failed; refusing to mint: {error}".
  void generate_key();
  // Drops the key and deletes its file; a failed deletion is only logged.
  void clear_key();

  bool has_key() const;
  // The public key of the loaded key; none without one.
  std::optional<crypto::Ed25519PublicKey> get_public_key() const;
  // A copy of the seed; none without a key.
  std::optional<Bytes> get_seed() const;
  // The 64-byte RFC 8032 signature. Throws KeyNotFound (the alias) without a key.
  crypto::Ed25519Signature sign(std::span<const std::uint8_t> message) const;

  bool hardware_backed() const noexcept { return false; }
  const std::string& alias() const noexcept { return alias_; }
  // The key-file path last resolved by a load or a persist.
  std::optional<std::filesystem::path> storage_path() const;
  // Seven lines: heading, alias, has_key, hardware_backed, storage_path, FENRA_KEY_PATH,
  // FENRA_DATA_DIR (optional values as None or Some("...")); no final line feed.
  std::string diagnostics() const;

  // The key-file path as the environment says now; creates the platform data directory.
  std::filesystem::path resolve_storage_path() const;

 private:
  enum class Loaded : std::uint8_t { kLoaded, kNotLoaded };
  Loaded load_persisted_key();
  bool persist_key();
  bool delete_persisted_key();
  void remember_path(const std::filesystem::path& path);
  void install(std::span<const std::uint8_t, 32> seed);

  const std::string alias_;
  mutable std::shared_mutex key_mutex_;
  std::unique_ptr<crypto::Ed25519KeyPair> key_;  // guarded by key_mutex_
  mutable std::shared_mutex path_mutex_;
  std::optional<std::filesystem::path> storage_path_;  // guarded by path_mutex_
};

// "Some(\"{text}\")" with '"' and '\' escaped, or "None": the optional form of the diagnostics.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace fenra::keyring
