/*
 * Holds one replaceable Ed25519 identity key, preferably in a hardware-wrapped store and otherwise
 * as a software key pair backed by a plain 32-byte file. The state under key_mutex_ is either the
 * software pair, a marker saying that the key is hardware-held, or neither; the marker blocks the
 * software path. Construction tries the wrapped store and then the file, and importing, generating
 * and clearing keep memory and storage in step. Signing and public-key reads ask the wrapped store
 * first, and may generate a new key if a marked one has become inaccessible. A separate wallet
 * seed is kept in blob storage.
 */
#include "fenra/keyring/mutable_ed25519_signer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/wallet.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/key_directory.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/keyring/secure_enclave_ed25519_wrapper.hpp"
#include "file_util.hpp"

namespace fenra::keyring {

namespace {

constexpr std::string_view kLogTarget = "fenra_keyring::mutable_signer";
constexpr std::string_view kWalletSeedBlob = "identity.wallet_seed";

// Unset, or not valid UTF-8, counts as unset; an empty value is set.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::json::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The directory of the wrapped store, which is also the platform data directory.
std::filesystem::path wrapped_store_dir() {
  // FENRA_KEY_PATH plays no part here, so with that variable set the wrapped key and the plain key
  // file can sit in different directories.
  if (auto dir = env_text("FENRA_DATA_DIR")) return *dir;
  std::filesystem::path dir = user_data_dir("fenra-verify");
  if (dir.empty()) return ".";
  return dir;
}

std::string os_error(int code) { return std::error_code(code, std::system_category()).message(); }

// The first 4 bytes of the public key in lower-case hex.
std::string fingerprint(const crypto::Ed25519PublicKey& public_key) {
  return base::hex_encode(std::span<const std::uint8_t>(public_key.data(), 4));
}

}  // namespace

// Counts itself as waiting before it sleeps, which makes lock_shared hold back new readers. With
// two readers inside, a writer raises writers_waiting_ to 1, a third reader then blocks, and the
// writer enters once the first two leave. A steady stream of signers therefore cannot starve an
// import.
void WriterFirstSharedMutex::lock() {
  std::unique_lock guard(mutex_);
  ++writers_waiting_;
  changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void WriterFirstSharedMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
  }
  // Readers and writers sleep on the same condition variable, so all are woken. Waking a single
  // thread could pick a reader that goes straight back to sleep because another writer is waiting,
  // and that writer would miss its turn.
  changed_.notify_all();
}

// A thread that already holds the shared lock must not take it again: if a writer queued up in
// between, the second call would wait for the writer and the writer for the first hold.
void WriterFirstSharedMutex::lock_shared() {
  std::unique_lock guard(mutex_);
  changed_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void WriterFirstSharedMutex::unlock_shared() {
  bool last;
  {
    std::lock_guard guard(mutex_);
    last = --readers_ == 0;
  }
  // While other readers remain nobody can proceed: a writer needs readers_ at 0, and blocked
  // readers are waiting for a writer rather than for this count.
  if (last) changed_.notify_all();
}

// Keeps an unset value apart from an empty one in logs and diagnostics: the first prints None, the
// second an empty quoted string inside Some().
std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + base::quoted_debug(*text, base::DebugEscapes::kUnicodeControls) + ")";
}

MutableEd25519Signer::WrappedStoreFactory MutableEd25519Signer::platform_wrapped_store() {
  return [](const std::string& alias, const std::filesystem::path& dir) {
    return std::make_unique<SecureEnclaveEd25519Wrapper>(alias, dir);
  };
}

// Builds a usable object even when no key can be loaded. A wrapper factory that throws
// KeyringError leaves se_wrapper_ null, which the other methods test before each hardware path,
// and a failed key load is logged and leaves the signer waiting for import_key or generate_key.
MutableEd25519Signer::MutableEd25519Signer(std::string alias,
                                           const WrappedStoreFactory& make_wrapped)
    : alias_(std::move(alias)) {
  const auto data_dir = env_text("FENRA_DATA_DIR");
  const auto key_path = env_text("FENRA_KEY_PATH");
  base::log::info(kLogTarget, "VERIFY MutableEd25519Signer::new - initializing",
                  {{"alias", alias_},
                   {"fenra_data_dir", debug_optional_text(data_dir)},
                   {"fenra_key_path", debug_optional_text(key_path)}});
  try {
    // Has to come before load_persisted_key, which looks in the wrapped store first and copies a
    // key found in the plain file into it.
    se_wrapper_ = make_wrapped(alias_, wrapped_store_dir());
    base::log::info(kLogTarget, "SE-backed Ed25519 wrapper initialized (ECIES via Secure Enclave)",
                    {{"alias", alias_}});
  } catch (const KeyringError& error) {
    base::log::warn(kLogTarget, "Failed to initialize SE wrapper - falling back to software-only",
                    {{"alias", alias_}, {"error", error.what()}});
  }
  base::log::info(kLogTarget, "Ed25519SoftwareSigner: created (no key loaded)",
                  {{"alias", alias_}});
  // Nothing thrown while loading leaves the constructor. Expected KeyringError failures are logged
  // as warnings and anything else as an error, and in both cases construction completes.
  try {
    if (load_persisted_key() == Loaded::Yes) {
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

// Picks the key file by precedence. For alias node-a, FENRA_KEY_PATH=/k/id.key gives exactly that
// file and ignores the alias; otherwise FENRA_DATA_DIR=/srv gives /srv/node-a.key; after that
// comes the platform data directory, and finally ./node-a.key. The environment is read again on
// each call, so the answer can change during the life of the process.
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
  if (const std::filesystem::path dir = user_data_dir("fenra-verify"); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A directory that could not be created does not change the choice of path; persist_key tries
    // again to create a missing parent and reports the failure as an exception.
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

// The path has its own mutex, so reading or recording it does not wait for signing or for a key
// file being written under key_mutex_.
void MutableEd25519Signer::remember_path(const std::filesystem::path& path) {
  std::unique_lock lock(path_mutex_);
  storage_path_ = path;
}

std::optional<std::filesystem::path> MutableEd25519Signer::storage_path() const {
  std::shared_lock lock(path_mutex_);
  return storage_path_;
}

// --- the in-memory signer (caller holds key_mutex_ for writing) ------------------------------

void MutableEd25519Signer::inner_import(std::span<const std::uint8_t, 32> seed) {
  // The replaced pair wipes its seed as it is destroyed.
  key_ = std::make_unique<crypto::Ed25519KeyPair>(crypto::ed25519_keypair_from_seed(seed));
  // A software key and a hardware marker exclude each other. Leaving the marker in place would
  // make sign and get_public_key refuse the pair just installed.
  marker_.reset();
  base::log::info(kLogTarget, "Ed25519 key imported successfully", {{"alias", alias_}});
}

void MutableEd25519Signer::inner_clear() {
  if (key_) {
    base::log::info(kLogTarget, "Ed25519 key cleared", {{"alias", alias_}});
    key_.reset();
  }
  // Outside the test above because a hardware-held key has a marker but no software pair.
  marker_.reset();
}

// Switches the signer to hardware-only use. The marker carries the key's fingerprint for logs and
// errors, as in HARDWARE_SECURED:0aff001b for a public key starting 0a ff 00 1b, and dropping the
// software pair removes the fallback together with its seed.
void MutableEd25519Signer::set_hardware_marker(std::string_view fingerprint) {
  std::string marker = "HARDWARE_SECURED:" + std::string(fingerprint);
  base::log::info(kLogTarget, "Setting hardware key marker - software fallback disabled",
                  {{"alias", alias_}, {"marker", marker}});
  marker_ = std::move(marker);
  key_.reset();
}

// Does nothing when no marker is set, which self_heal relies on: another thread may have cleared
// it after the caller gave up its read lock.
void MutableEd25519Signer::clear_hardware_marker() {
  if (!marker_) return;
  base::log::info(kLogTarget, "Clearing hardware key marker", {{"alias", alias_}});
  marker_.reset();
}

// --- persistence ------------------------------------------------------------------------------

MutableEd25519Signer::Loaded MutableEd25519Signer::load_persisted_key() {
  // The wrapped store wins over the key file. When it yields a key the function returns before
  // resolve_storage_path, so no storage path is recorded and the plain file is not looked at.
  if (se_wrapper_) {
    base::log::info(kLogTarget, "Attempting to load SE-backed Ed25519 key...");
    if (se_wrapper_->exists()) {
      try {
        // Runs before the marker is set, so a wrapped key that exists but cannot be loaded ends in
        // the catch below with the signer unmarked, and the software file still gets its chance.
        const auto public_key = se_wrapper_->load_signing_key().public_key();
        const std::string print = fingerprint(public_key);
        base::log::info(kLogTarget, "SE-backed Ed25519 key loaded successfully (ECIES)",
                        {{"pubkey_len", public_key.size()}, {"fingerprint", print}});
        std::unique_lock lock(key_mutex_);
        set_hardware_marker(print);
        return Loaded::Yes;
      } catch (const KeyringError& error) {
        base::log::warn(kLogTarget,
                        "SE-backed key exists but failed to load - will try software fallback",
                        {{"error", error.what()}});
      }
    } else {
      base::log::debug(kLogTarget, "No SE-backed key found");
    }
  }
  const std::filesystem::path path = resolve_storage_path();
  remember_path(path);
  std::error_code ec;
  // An error while checking counts as no file, so the caller sees Loaded::No rather than an
  // exception.
  if (!std::filesystem::exists(path, ec) || ec) {
    base::log::debug(kLogTarget, "No persisted key file found", {{"path", path.string()}});
    return Loaded::No;
  }
  base::log::info(kLogTarget, "Found persisted key file, loading...", {{"path", path.string()}});
  std::ifstream in(path, std::ios::binary);
  Bytes bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed but not at end of file, which is what
  // this condition picks out. An empty file passes and is refused by the size check below as 0
  // bytes.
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
  // A view into bytes, not a copy. It is used twice, for the software pair and for the migration
  // further down, and the wipe runs after both when the function returns.
  const std::span<const std::uint8_t, 32> seed(bytes.data(), 32);
  {
    // Taken for the swap alone, so other threads are not held up by the file read or by the
    // migration into the wrapped store.
    std::unique_lock lock(key_mutex_);
    inner_import(seed);
  }
  base::log::info(kLogTarget, "Successfully loaded persisted Ed25519 key (software-only)",
                  {{"path", path.string()}});
  if (se_wrapper_) {
    // A copy in the wrapped store for the next start; the software key stays in memory and the
    // file stays on disk.
    base::log::info(kLogTarget, "Migrating existing software key to SE-backed storage (ECIES)...");
    // True when the wrapped key exists but failed to load above. It is kept as it is rather than
    // overwritten with the software key.
    if (se_wrapper_->exists()) {
      base::log::debug(kLogTarget, "SE-backed key already exists, no migration needed");
    } else {
      // A failed migration costs nothing but the copy, since the software pair is already
      // installed. A successful one sets no marker either, so for the rest of this run a failing
      // wrapped store can still fall back to the software pair.
      try {
        se_wrapper_->import_key(seed);
        base::log::info(kLogTarget, "Software key migrated to SE-backed storage successfully");
        base::log::info(kLogTarget, "Note: Old plaintext key file still exists at " +
                                        base::quoted_debug(path.string(),
                                                           base::DebugEscapes::kUnicodeControls) +
                                        " - consider deleting it for improved security");
      } catch (const KeyringError& error) {
        base::log::warn(
            kLogTarget,
            "Failed to migrate key to SE-backed storage - will continue with software-only key",
            {{"error", error.what()}});
      }
    }
  }
  return Loaded::Yes;
}

// Writes the software seed to the resolved path. Returns false when there is no software pair,
// which includes a hardware-held key, and throws storage_failed when the directory or the file
// cannot be written.
bool MutableEd25519Signer::persist_key() {
  const std::filesystem::path path = resolve_storage_path();
  remember_path(path);
  // Held through the write so that no import or clear can destroy the pair while its seed is being
  // written. Being a shared lock it leaves signing free to continue, but the caller must not
  // already hold key_mutex_.
  std::shared_lock lock(key_mutex_);
  if (!key_) {
    base::log::debug(kLogTarget, "No key loaded to persist");
    return false;
  }
  const std::filesystem::path parent = path.parent_path();
  std::error_code ec;
  // A bare file name such as id.key has an empty parent path and needs no directory.
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      base::log::error(kLogTarget, "Failed to create key storage directory",
                       {{"path", path.string()}, {"error", ec.message()}});
      throw KeyringError::storage_failed("Failed to create directory: " + ec.message());
    }
  }
  // Replaced whole, never truncated in place: a process killed mid-write leaves the old key
  // file or the new one, and a torn file would lose the identity at the next start.
  detail::ReplaceStage stage;
  // The stage is read only after an error, to tell a file that could not be created from one that
  // could not be written.
  if (const auto error = detail::replace_file(path, key_->seed(), stage)) {
    if (stage == detail::ReplaceStage::Create) {
      base::log::error(kLogTarget, "Failed to create key file",
                       {{"path", path.string()}, {"error", error.message()}});
      throw KeyringError::storage_failed("Failed to create key file: " + error.message());
    }
    base::log::error(kLogTarget, "Failed to write key file",
                     {{"path", path.string()}, {"error", error.message()}});
    throw KeyringError::storage_failed("Failed to write key file: " + error.message());
  }
  base::log::info(kLogTarget, "Persisted Ed25519 key to storage", {{"path", path.string()}});
  return true;
}

bool MutableEd25519Signer::delete_persisted_key() {
  // The path recorded by the last load or save comes first, so a later change to the environment
  // does not redirect the deletion to a different file. Without a recorded path, as after a start
  // from the wrapped store, the current environment decides.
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

// --- key life cycle ---------------------------------------------------------------------------

void MutableEd25519Signer::import_key(std::span<const std::uint8_t> key) {
  base::log::info(kLogTarget, "VERIFY MutableEd25519Signer::import_key - importing key",
                  {{"key_len", key.size()},
                   {"hardware_backed", hardware_backed()},
                   {"fenra_data_dir", debug_optional_text(env_text("FENRA_DATA_DIR"))}});
  // Checked before any state is touched, so a key of the wrong length leaves the current key, its
  // marker and its stored copies as they were.
  if (key.size() != 32) {
    base::log::error(kLogTarget, "import_key: invalid key length",
                     {{"alias", alias_}, {"key_len", key.size()}});
    throw KeyringError::invalid_key("Ed25519 key must be 32 bytes, got " +
                                    std::to_string(key.size()) + " bytes");
  }
  const std::span<const std::uint8_t, 32> seed(key.data(), 32);
  if (se_wrapper_) {
    base::log::info(kLogTarget, "Using SE-backed import (ECIES via Secure Enclave)");
    // The import replaces the wrapped key and its cache in one step, so a concurrent sign keeps
    // using the old key until then and never meets a missing one (which, with the marker set,
    // would look stale and regenerate over this import). Only a refused import deletes the old
    // wrapped key, so that the software key below is the one used from then on.
    bool imported = false;
    try {
      se_wrapper_->import_key(seed);
      imported = true;
    } catch (const KeyringError& error) {
      base::log::warn(kLogTarget, "SE-backed import failed - falling back to software-only",
                      {{"error", error.what()}});
      if (se_wrapper_->exists()) {
        try {
          se_wrapper_->delete_key();
        } catch (const KeyringError&) {
          // Left in place; the signer's uses try it first and fall back while no marker is set.
        }
      }
    }
    if (imported) {
      crypto::Ed25519PublicKey public_key;
      try {
        public_key = se_wrapper_->load_signing_key().public_key();
      } catch (const KeyringError& error) {
        throw KeyringError::platform_error(std::string("Failed to get public key after import: ") +
                                           error.what());
      }
      const std::string print = fingerprint(public_key);
      base::log::info(kLogTarget, "Ed25519 key imported with SE ECIES encryption",
                      {{"fingerprint", print}});
      // The marker goes in only after the new public key has been read back, because its
      // fingerprint comes from that key. Returning here skips persist_key, so a hardware import
      // writes no plain key file.
      std::unique_lock lock(key_mutex_);
      set_hardware_marker(print);
      return;
    }
  }
  {
    // The scope ends before persist_key runs. That method takes the same mutex in shared mode, and
    // this thread would block itself if it still held the write lock.
    std::unique_lock lock(key_mutex_);
    inner_import(seed);
  }
  // A clear_key between the two locks makes the persistence below report "not persisted".
  base::log::info(kLogTarget, "Key imported to memory, attempting to persist...");
  // A KeyringError from saving is logged and not passed on. The import still counts as done, and
  // the key works from memory until the process ends.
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

// Draws a random seed and hands it to import_key, so a generated key follows the same
// hardware-first, software-second route as an imported one and replaces whatever key was there.
void MutableEd25519Signer::generate_key() {
  base::log::info(kLogTarget, "MutableEd25519Signer::generate_key - generating new Ed25519 key",
                  {{"hardware_available", hardware_backed()}});
  // Comes before any random bytes are drawn, and a CryptoError from the draw itself becomes
  // key_generation_failed, so no key is built from a refused source.
  ensure_rng_healthy();
  crypto::SecretBytes<32> seed;  // wiped on every way out
  try {
    crypto::fill_random(seed.mutable_bytes());
  } catch (const crypto::CryptoError& error) {
    throw KeyringError::key_generation_failed(
        std::string("RNG health check failed; refusing to mint: ") + error.what());
  }
  import_key(seed.bytes());
  base::log::info(kLogTarget, "New Ed25519 key generated and stored");
}

// Clears memory, then the wrapped store, then the key file. A KeyringError from either store is
// logged without stopping the rest, so a normal return does not prove that both stored copies are
// gone.
void MutableEd25519Signer::clear_key() {
  base::log::info(kLogTarget, "MutableEd25519Signer::clear_key - clearing key");
  {
    // Memory goes first so that the marker is gone before the wrapped key is. A concurrent sign
    // that then fails in the wrapper sees no marker and ends in key_not_found; with the marker
    // still set it could take the key for lost and generate a new one.
    std::unique_lock lock(key_mutex_);
    inner_clear();
  }
  if (se_wrapper_) {
    try {
      se_wrapper_->delete_key();
      base::log::info(kLogTarget, "SE-backed Ed25519 key deleted");
    } catch (const KeyringError& error) {
      base::log::warn(kLogTarget, "Failed to delete SE-backed key", {{"error", error.what()}});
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

// --- using the key ----------------------------------------------------------------------------

void MutableEd25519Signer::self_heal(std::shared_lock<WriterFirstSharedMutex>& read_lock,
                                     std::string_view operation) {
  // The caller's shared lock has to go before the write lock below is requested, because this
  // thread would otherwise wait for itself. It stays released on return, so the caller must not
  // read marker_ or key_ under it afterwards.
  read_lock.unlock();
  {
    // The state may have changed since the read lock went; the marker is cleared regardless.
    std::unique_lock lock(key_mutex_);
    base::log::warn(kLogTarget,
                    "Clearing stale hardware marker - SE key no longer accessible (" +
                        std::string(operation) + "). Will regenerate a new hardware-bound key.",
                    {{"marker", marker_.value_or("")}});
    clear_hardware_marker();
  }
  try {
    // Called after the write lock is released, since import_key takes key_mutex_ itself. The new
    // seed is random, so a healed signer has a different public key, and a value obtained earlier
    // no longer matches its signatures. On failure the marker stays cleared.
    generate_key();
  } catch (const KeyringError& error) {
    base::log::error(kLogTarget, "Self-heal failed: could not regenerate key",
                     {{"error", error.what()}});
    throw;
  }
  base::log::info(kLogTarget, "Self-healed: new SE-backed key generated after stale marker (" +
                                  std::string(operation) + ")");
}

// Returns nullopt instead of throwing for a missing key or a KeyringError from the wrapper. A
// wrapper failure leads to one of three ends: no marker means the software pair is tried, a marker
// with the store still accessible means refusal, and a marker with the store inaccessible means
// self-healing.
std::optional<crypto::Ed25519PublicKey> MutableEd25519Signer::get_public_key() {
  if (se_wrapper_) {
    if (!se_wrapper_->exists()) {
      base::log::debug(kLogTarget, "SE key does not exist, skipping hardware access");
    } else {
      try {
        const auto public_key = se_wrapper_->get_public_key();
        base::log::debug(kLogTarget, "get_public_key from SE ECIES wrapper",
                         {{"pubkey_len", public_key.size()}, {"hardware_backed", true}});
        return public_key;
      } catch (const KeyringError& error) {
        std::shared_lock lock(key_mutex_);
        if (!marker_) {
          lock.unlock();
          base::log::warn(kLogTarget, "SE key access failed, trying software",
                          {{"error", error.what()}});
        } else if (se_wrapper_->is_accessible()) {
          // The store is reachable, so the marked key is not treated as lost. Regenerating at this
          // point would replace the identity because of what may be a passing failure.
          base::log::error(kLogTarget, "SE key access failed and marker is set - NOT falling back",
                           {{"error", error.what()}, {"marker", *marker_}});
          return std::nullopt;
        } else {
          try {
            self_heal(lock, "get_public_key");
          } catch (const KeyringError&) {
            return std::nullopt;
          }
          try {
            // Reads the key created by self_heal; the one that failed above has been replaced.
            // There is a single retry, and another failure gives nullopt.
            return se_wrapper_->get_public_key();
          } catch (const KeyringError&) {
            return std::nullopt;
          }
        }
      }
    }
  }
  // Reached without a wrapper, without a wrapped key, or after a wrapper failure with no marker
  // set. The lock keeps the pair alive until its public key has been copied out.
  std::shared_lock lock(key_mutex_);
  if (marker_) {
    base::log::warn(kLogTarget,
                    "get_public_key called but hardware marker is set - use hardware path instead",
                    {{"alias", alias_}, {"marker", *marker_}});
    return std::nullopt;
  }
  if (!key_) return std::nullopt;
  return key_->public_key();
}

crypto::Ed25519Signature MutableEd25519Signer::sign(std::span<const std::uint8_t> message) {
  // Runs at most twice. In the usual race, the first pass finds no wrapped key, another thread
  // then imports one and sets the marker, and the check at the bottom sends attempt 0 round again;
  // attempt 1 finds the wrapped key and signs with it.
  for (int attempt = 0;; ++attempt) {
    if (se_wrapper_) {
      if (!se_wrapper_->exists()) {
        base::log::debug(kLogTarget, "SE key does not exist, skipping hardware sign");
      } else {
        try {
          const auto signature = se_wrapper_->sign(message);
          base::log::debug(kLogTarget, "Signed with SE-backed Ed25519 key (ECIES)",
                           {{"data_len", message.size()},
                            {"sig_len", signature.size()},
                            {"hardware_backed", true}});
          return signature;
        } catch (const KeyringError& error) {
          // The marker is read only after the failure, so the choice between fallback, refusal and
          // regeneration rests on the current state and not on one seen before the signing call.
          std::shared_lock lock(key_mutex_);
          if (!marker_) {
            lock.unlock();
            base::log::warn(kLogTarget, "SE signing failed, trying software",
                            {{"error", error.what()}});
          } else if (se_wrapper_->is_accessible()) {
            // Copied while the shared lock is held, for use in both the log entry and the
            // exception text.
            const std::string marker = *marker_;
            base::log::error(kLogTarget, "SE signing failed and marker is set - NOT falling back",
                             {{"error", error.what()}, {"marker", marker}});
            throw KeyringError::hardware_error("SE key access failed (marker=" + marker +
                                               "): " + error.what());
          } else {
            try {
              self_heal(lock, "sign");
            } catch (const KeyringError& regeneration) {
              throw KeyringError::hardware_not_available(
                  std::string("Hardware key lost and regeneration failed: ") + regeneration.what());
            }
            try {
              // This signature comes from the regenerated key, so it verifies under the new public
              // key and not under the one the lost key had.
              return se_wrapper_->sign(message);
            } catch (const KeyringError& retry) {
              throw KeyringError::hardware_error(std::string("Sign failed after key regeneration: ") +
                                                 retry.what());
            }
          }
        }
      }
    }
    std::shared_lock lock(key_mutex_);
    if (marker_) {
      // The hardware path found no usable key, yet one is marked hardware-held now: an import on
      // another thread installed it between the two reads. Once more through the hardware path.
      if (se_wrapper_ && attempt == 0) continue;
      // A second pass that still ends at a marker stops here with an error instead of looping on.
      // The software pair cannot help, because setting a marker destroys it.
      base::log::error(kLogTarget,
                       "Software fallback attempted but hardware marker is set - key is secured by "
                       "hardware",
                       {{"marker", *marker_}});
      throw KeyringError::hardware_error("Key is secured by hardware key (marker=" + *marker_ +
                                         ") but hardware access failed");
    }
    if (!key_) throw KeyringError::key_not_found(alias_);
    // Signs under the shared lock: several threads can sign at once, while an import or clear
    // waits until none of them is using the pair.
    return key_->sign(message);
  }
}

// Answers whether a key is held, not whether it works. A wrapped key counts by its existence
// without being loaded, and a marker counts even if the wrapped key behind it has gone.
bool MutableEd25519Signer::has_key() const {
  if (se_wrapper_ && se_wrapper_->exists()) {
    base::log::debug(kLogTarget, "MutableEd25519Signer::has_key check (SE ECIES)",
                     {{"has_key", true}, {"hardware_backed", true}});
    return true;
  }
  bool held;
  {
    std::shared_lock lock(key_mutex_);
    held = key_ != nullptr || marker_.has_value();
  }
  base::log::debug(kLogTarget, "MutableEd25519Signer::has_key check",
                   {{"has_key", held}, {"hardware_backed", false}});
  return held;
}

// Hands out a plain copy of the seed that the caller has to wipe, as get_wallet_seed does. A
// hardware-held key gives nullopt, but a software key that was also copied into the wrapped store
// is still available because no marker was set.
std::optional<Bytes> MutableEd25519Signer::get_seed() const {
  std::shared_lock lock(key_mutex_);
  if (marker_) {
    base::log::warn(kLogTarget, "get_seed: hardware marker set, cannot access seed from software",
                    {{"marker", *marker_}});
    return std::nullopt;
  }
  if (!key_) return std::nullopt;
  const auto seed = key_->seed();
  return Bytes(seed.begin(), seed.end());
}

// Returns the stored wallet seed, or creates and stores one on first use. A new seed is derived
// from the identity seed when software can read it and is random otherwise. Once stored it is read
// back rather than recomputed, so a later change of identity key leaves the wallet seed alone
// while the alias and directory stay the same.
std::optional<crypto::SecretBytes<32>> MutableEd25519Signer::get_wallet_seed() const {
  if (!has_key()) {
    base::log::warn(kLogTarget, "get_wallet_seed: no identity key loaded");
    return std::nullopt;
  }
  std::filesystem::path dir;
  // The order decides where an existing seed is looked for, and changing it could make a stored
  // seed appear absent and a new one be created. A recorded key path of /srv/node-a.key gives
  // /srv; a bare file name has no parent and falls through to the next choice.
  if (const auto path = storage_path(); path && !path->parent_path().empty()) {
    dir = path->parent_path();
  } else if (auto data_dir = env_text("FENRA_DATA_DIR")) {
    dir = *data_dir;
  } else {
    dir = user_data_dir("fenra");
    if (dir.empty()) return std::nullopt;
  }
  std::unique_ptr<SecureBlobStorage> storage;
  try {
    storage = create_secure_blob_storage(alias_, dir);
  } catch (const KeyringError& error) {
    base::log::error(kLogTarget, "get_wallet_seed: failed to create storage",
                     {{"error", error.what()}});
    return std::nullopt;
  }
  if (storage->blob_exists(kWalletSeedBlob)) {
    Bytes stored;
    try {
      stored = storage->load_blob(kWalletSeedBlob);
    } catch (const KeyringError& error) {
      // Never replaced on a load error: the stored seed may come back, and with it the address.
      base::log::error(kLogTarget, "get_wallet_seed: failed to load wallet seed",
                       {{"error", error.what()}});
      return std::nullopt;
    }
    detail::WipeOnExit wipe(stored);
    if (stored.size() == 32) {
      base::log::debug(kLogTarget, "get_wallet_seed: loaded existing wallet seed",
                       {{"hardware_backed", storage->is_hardware_backed()}});
      crypto::SecretBytes<32> seed;
      std::copy(stored.begin(), stored.end(), seed.mutable_bytes().begin());
      return seed;
    }
    // Reached when the blob could be read but has the wrong size, 31 bytes for example. Such a
    // value cannot be a seed, so it is discarded and replaced below, unlike a load error, which
    // leaves the blob untouched.
    base::log::error(kLogTarget, "get_wallet_seed: invalid wallet seed length",
                     {{"length", stored.size()}});
    try {
      storage->delete_blob(kWalletSeedBlob);
    } catch (const KeyringError&) {
      // The store below replaces it anyway.
    }
  }
  crypto::SecretBytes<32> seed;
  // Derivation is tried before randomness because it is repeatable: the same identity seed gives
  // the same wallet seed, and so the same address. Random bytes are used when get_seed has nothing
  // to offer, as with a hardware-held key.
  if (auto identity_seed = get_seed()) {
    detail::WipeOnExit wipe(*identity_seed);
    seed = crypto::wallet_hkdf(std::span<const std::uint8_t, 32>(identity_seed->data(), 32));
    base::log::info(kLogTarget,
                    "get_wallet_seed: MIGRATION - derived wallet seed from Ed25519 seed "
                    "(preserving wallet address)");
  } else {
    try {
      crypto::fill_random(seed.mutable_bytes());
    } catch (const crypto::CryptoError& error) {
      base::log::error(kLogTarget, "get_wallet_seed: random source refused a new wallet seed",
                       {{"error", error.what()}});
      return std::nullopt;
    }
    base::log::info(kLogTarget,
                    "get_wallet_seed: generated new random wallet seed (hardware-backed key)");
  }
  // The seed is returned only if it was stored. A random seed handed out without being saved could
  // not be produced again, and the next call would return a different one.
  try {
    storage->store_blob(kWalletSeedBlob, seed.bytes());
  } catch (const KeyringError& error) {
    base::log::error(kLogTarget, "get_wallet_seed: failed to store wallet seed",
                     {{"error", error.what()}});
    return std::nullopt;
  }
  base::log::info(kLogTarget, "get_wallet_seed: generated and stored new wallet seed");
  return seed;
}

// Each value is fetched by its own call and not under one common lock, so a report taken during an
// import can mix old and new state. It lists the alias, status flags and paths, but neither key
// bytes nor the marker.
std::string MutableEd25519Signer::diagnostics() const {
  const auto path = storage_path();
  std::string out = "MutableEd25519Signer diagnostics:\n";
  out += "- alias: " + alias_ + "\n";
  out += std::string("- has_key: ") + (has_key() ? "true" : "false") + "\n";
  out += hardware_backed() ? "- hardware_backed: true - ENABLED (ECIES via Secure Enclave)\n"
                           : "- hardware_backed: false - DISABLED (software-only)\n";
  out += "- storage_path: " +
         debug_optional_text(path ? std::optional<std::string>(path->string()) : std::nullopt) +
         "\n";
  out += "- FENRA_KEY_PATH: " + debug_optional_text(env_text("FENRA_KEY_PATH")) + "\n";
  out += "- FENRA_DATA_DIR: " + debug_optional_text(env_text("FENRA_DATA_DIR"));
  return out;
}

}  // namespace fenra::keyring
