#pragma once

// The device's Ed25519 identity as the exported C functions hold it: a key that can be
// imported, generated, persisted, loaded again at the next start and cleared while the process
// runs.
//
// Where the Secure-Enclave-wrapped key store can be built at construction (`hardware_backed`),
// keys go there first and a hardware marker "HARDWARE_SECURED:{first 8 hex digits of the public
// key}" is raised: while it is set the signer holds no software key and never falls back to
// one; a wrapped key that became inaccessible for good is replaced by a freshly generated one
// (self-healing: the old identity is gone). Elsewhere (every non-Apple build) the signer is
// software-only and keeps its key in a key file: exactly the 32 raw seed bytes, mode 0600 when
// created, resolved afresh on every use: FENRA_KEY_PATH (a complete file path) when set, else
// FENRA_DATA_DIR/{alias}.key, else user_data_dir("fenra-verify")/{alias}.key (key_directory.hpp),
// else ./{alias}.key. The marker lives only in memory.
//
// Thread-safe. The in-memory key and marker are behind one reader-writer lock, the cached
// key-file path behind a second; the two are never held together, and the wrapped store is
// called with neither held, except for its accessibility check, which runs under the first one
// taken for reading. Seeds that are dropped or replaced are wiped first. (std locks are never
// poisoned: an exception releases a lock and leaves every field as it was or fully replaced.)

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

class WrappedEd25519Store;

// A reader-writer lock that admits no new reader while a writer waits, so imports and clears
// are not starved by a steady stream of signatures (the platform's default rwlock prefers
// readers). Not recursive: a thread holding it never takes it again.
class WriterFirstSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;          // guarded by mutex_
  int writers_waiting_ = 0;  // guarded by mutex_
  bool writer_ = false;      // guarded by mutex_
};

class MutableEd25519Signer {
 public:
  // Builds the wrapped store for the alias in a directory, or throws KeyringError.
  using WrappedStoreFactory = std::function<std::unique_ptr<WrappedEd25519Store>(
      const std::string& alias, const std::filesystem::path& dir)>;
  // The Secure-Enclave-wrapped key store over the platform keychain (which refuses off Apple
  // platforms).
  static WrappedStoreFactory platform_wrapped_store();

  // Never fails: a wrapped store that cannot be built leaves the signer software-only, and a key
  // that cannot be loaded is logged and the signer starts empty.
  explicit MutableEd25519Signer(std::string alias,
                                const WrappedStoreFactory& make_wrapped = platform_wrapped_store());
  ~MutableEd25519Signer();
  MutableEd25519Signer(const MutableEd25519Signer&) = delete;
  MutableEd25519Signer& operator=(const MutableEd25519Signer&) = delete;

  // Installs 32 seed bytes: into the wrapped store (raising the marker, writing no key file)
  // when there is one and it takes them, else in memory and persisted to the key file (a failed
  // persistence is logged and the key stays in memory). Throws InvalidKey "Ed25519 key must be
  // 32 bytes, got N bytes" for another length, before anything changes; PlatformError "Failed
  // to get public key after import: ..." when the wrapped key does not load back.
  void import_key(std::span<const std::uint8_t> key);
  // The RNG gate, 32 fresh bytes, import_key. Throws the gate's KeyringError, or
  // KeyGenerationFailed "RNG health check failed; refusing to mint: {error}".
  void generate_key();
  // Drops the key and the marker, deletes the wrapped key and the key file; a failed deletion
  // is only logged.
  void clear_key();

  // True when the wrapped key exists, or a key or the marker is held.
  bool has_key() const;
  // The wrapped key's public key first; none without a key (or while the marker forbids the
  // software key). Not const: a stale marker heals by generating a new key.
  std::optional<crypto::Ed25519PublicKey> get_public_key();
  // A copy of the software key's seed; none without one (always none while the marker is set).
  std::optional<Bytes> get_seed() const;
  // The 64-byte RFC 8032 signature, by the wrapped key first. Throws KeyNotFound (the alias)
  // without a key, HardwareError "SE key access failed (marker=...): ...", "Key is secured by
  // hardware key (marker=...) but hardware access failed" or "Sign failed after key
  // regeneration: ...", HardwareNotAvailable "Hardware key lost and regeneration failed: ...".
  // Not const, for the same reason as get_public_key.
  crypto::Ed25519Signature sign(std::span<const std::uint8_t> message);

  // The identity's 32-byte wallet seed, blob "identity.wallet_seed" of the secure blob storage
  // for the alias beside the key file (else in FENRA_DATA_DIR, else in
  // user_data_dir("fenra")); made on first use from the software key's seed (HKDF, keeping
  // the wallet address of earlier versions) or, for a hardware-held key, from fresh randomness.
  // None on any failure, which is logged; no lock is held across load-or-create.
  std::optional<crypto::SecretBytes<32>> get_wallet_seed() const;

  // Whether the wrapped store was built at construction.
  bool hardware_backed() const noexcept { return se_wrapper_ != nullptr; }
  const std::string& alias() const noexcept { return alias_; }
  // The key-file path last resolved by a load or a persist.
  std::optional<std::filesystem::path> storage_path() const;
  // Seven lines: heading, alias, has_key, hardware_backed, storage_path, FENRA_KEY_PATH,
  // FENRA_DATA_DIR (optional values as None or Some("...")); no final line feed.
  std::string diagnostics() const;

  // The key-file path as the environment says now; creates the platform data directory.
  std::filesystem::path resolve_storage_path() const;

 private:
  enum class Loaded : std::uint8_t { Yes, No };
  Loaded load_persisted_key();
  bool persist_key();
  bool delete_persisted_key();
  void remember_path(const std::filesystem::path& path);
  // The operations of the in-memory signer; the caller holds key_mutex_ for writing.
  void inner_import(std::span<const std::uint8_t, 32> seed);
  void inner_clear();
  void set_hardware_marker(std::string_view fingerprint);
  void clear_hardware_marker();
  // Clears a stale marker and generates a new key; the caller's read lock is released first.
  // Throws the generation's error.
  void self_heal(std::shared_lock<WriterFirstSharedMutex>& read_lock, std::string_view operation);

  const std::string alias_;
  std::unique_ptr<WrappedEd25519Store> se_wrapper_;  // fixed after construction
  mutable WriterFirstSharedMutex key_mutex_;
  std::unique_ptr<crypto::Ed25519KeyPair> key_;  // guarded by key_mutex_
  std::optional<std::string> marker_;            // guarded by key_mutex_; set => key_ is null
  mutable std::shared_mutex path_mutex_;
  std::optional<std::filesystem::path> storage_path_;  // guarded by path_mutex_
};

// "Some(\"{text}\")" with '"' and '\' escaped, or "None": the optional form of the diagnostics.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace fenra::keyring
