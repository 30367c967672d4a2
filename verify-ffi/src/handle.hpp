#pragma once

// The record behind the opaque handle of fenra_verify_init, and the access to its named-key
// storage slot.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/mutable_ed25519_signer.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"

namespace fenra::verify_ffi {

// The handle's multi-threaded runtime: one worker per core. block_on runs work there and waits
// for it; a call from one of the runtime's own threads is refused (it could deadlock).
class HandleRuntime {
 public:
  HandleRuntime();
  ~HandleRuntime();  // stops the workers; pending work is dropped
  HandleRuntime(const HandleRuntime&) = delete;
  HandleRuntime& operator=(const HandleRuntime&) = delete;

  // Runs `work` on a worker and returns when it has; its exception comes back unchanged.
  // Throws std::logic_error when called from a worker of this runtime.
  void block_on(const std::function<void()>& work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct VerifyHandle {
  std::unique_ptr<HandleRuntime> runtime;
  std::shared_ptr<const keyring::HardwareSigner> platform_signer;
  std::shared_ptr<const keyring::MlDsa65SoftwareSigner> ml_dsa_65;  // null when none was made
  std::unique_ptr<keyring::MutableEd25519Signer> ed25519_signer;

  // Guards the two members below. `poisoned` is set when a failure was caught at the boundary
  // while a named-key call held the lock; every later named-key call then refuses with -99.
  std::mutex named_key_mutex;
  std::unique_ptr<keyring::SecureBlobStorage> named_key_storage;
  bool named_key_poisoned = false;
};

// The locked named-key slot, filled. Destroyed during unwinding (a failure caught at the
// boundary), it poisons the slot.
class NamedKeyGuard {
 public:
  NamedKeyGuard(VerifyHandle& handle, std::unique_lock<std::mutex> lock);
  ~NamedKeyGuard();
  NamedKeyGuard(const NamedKeyGuard&) = delete;
  NamedKeyGuard& operator=(const NamedKeyGuard&) = delete;

  keyring::SecureBlobStorage& storage() { return *handle_.named_key_storage; }

 private:
  VerifyHandle& handle_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_;
};

// Locks the slot and creates the storage on first use (alias "named_keys" in FENRA_DATA_DIR,
// else the platform data directory). None, after its error event, when the slot is poisoned or
// the storage cannot be created: the caller answers -99.
std::unique_ptr<NamedKeyGuard> acquire_named_key_storage(VerifyHandle& handle);

// The directory of the named-key storage as the environment says now.
std::filesystem::path named_key_storage_dir();

}  // namespace fenra::verify_ffi
