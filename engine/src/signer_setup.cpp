/*
 * Opens the signing keys an engine needs when it is built. open_key_store takes a file lock shared
 * between processes, opens the platform signer with up to four attempts, releases the lock and
 * then logs where the key is held. build_local_signer first checks how the identity arguments
 * combine, then either assembles the sealed hybrid identity, loads separate seed files, or returns
 * null. In the sealed path the Ed25519 half is opened before the ML-DSA-65 half, and a missing
 * half is minted only when the configuration allows it. Failures from the sealed path are rethrown
 * as environment errors that name the path involved.
 */
#include "signer_setup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/key_file.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/signer_factory.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/keyring/storage_descriptor.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

constexpr std::string_view kEphemeralWarning =
    "fenra-persist: SoftwareSigner seed path looks ephemeral. Container writable layers / /tmp "
    "/ /home are wiped on restart, which churns the deployment identity (breaks "
    "one-key-three-roles per VoZ \u00a73.2). Mount a persistent volume and set "
    "FENRA_DATA_DIR=<volume-mount-point>. Suppress this warning with "
    "FENRA_PERSIST_KEYRING_PATH_OK=1 once you've verified the path is on persistent storage.";
constexpr std::string_view kUserScopeWarning =
    "fenra-persist: signer storage = OS keyring (USER scope). User-session-scoped entries "
    "disappear at logout / session end and are NOT suitable for longitudinal-score primitives "
    "(VoZ \u00a72.4). Reconfigure fenra-keyring for system-scope storage, or move to "
    "filesystem-backed seed on a persistent volume. Suppress with "
    "FENRA_PERSIST_KEYRING_PATH_OK=1 once audited.";
constexpr std::string_view kInMemoryWarning =
    "fenra-persist: signer storage = IN-MEMORY ONLY. The key dies with the process; deployment "
    "identity churns on every restart. This signer variant is for dev/test only \u2014 "
    "production deployments MUST use Hardware, SoftwareFile (persistent), or SoftwareOsKeyring "
    "(system scope).";

EngineError environment(std::string message) {
  return EngineError(EngineError::Kind::kEnvironment, std::move(message));
}
EngineError invalid(std::string message) {
  return EngineError(EngineError::Kind::kInvalidArgument, std::move(message));
}

// How long construction waits for another process's bootstrap lock, and the slice in which
// every wait looks at the stop request.
constexpr std::chrono::seconds kBootstrapLockWait(60);
// Bounds how late a stop request is noticed: both waiting loops sleep at most this long between
// two looks at the token.
constexpr std::chrono::milliseconds kWaitSlice(50);

// Sleeps for `pause` in slices, ending early with EngineError::interrupted() once a stop is
// requested.
void sleep_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  // The end is fixed once on the steady clock, so neither oversleeping a slice nor a change of the
  // wall clock stretches the total. A pause of 120 ms sleeps about 50, 50 and 20 ms.
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    // Looked at before the time check, so a stop requested during the last slice, or before a
    // pause of zero, still throws.
    if (stop.stop_requested()) throw EngineError::interrupted();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, kWaitSlice));
  }
}

// Whether the file at `path` exists, following links; an entry that cannot be inspected (a
// directory without search permission, an I/O error) is an error, never "absent": only a
// name that is really free may receive a new key.
bool key_file_exists(const std::filesystem::path& path, std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  // ENOENT is the one error that means absent. ENOTDIR, for example, says that part of the path is
  // not a directory, so it goes to the throw below.
  if (err == ENOENT) return false;
  throw environment("could not inspect " + std::string(what) + " " + path.string() + ": " +
                    std::strerror(err));
}

// The exclusive advisory lock on the bootstrap file, held while it lives. Without a file
// (its directory or the file could not be made) it holds nothing.
class BootstrapLock {
 public:
  // Returns normally in two states: with the lock held, or without it after a logged warning when
  // the directory, the file or flock support is not available. It throws on a stop request, on the
  // timeout and on other flock errors.
  BootstrapLock(const std::string& path, const std::stop_token& stop) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent, as when FENRA_DATA_DIR is set but empty; the file then lands
    // in the working directory and there is nothing to create.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) {
      base::log::warn(kLogTarget,
                      "bootstrap lock dir creation failed \u2014 proceeding without advisory lock",
                      {{"lock_path", path}, {"error", ec.message()}});
      return;
    }
    // O_CLOEXEC matters for the lock as well as the descriptor: a flock lasts until each duplicate
    // of the descriptor is closed, so a program started by exec could otherwise keep it held after
    // this object is gone. Mode 0666 is narrowed by the umask.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      base::log::warn(kLogTarget,
                      "bootstrap lock file open failed \u2014 proceeding without advisory lock",
                      {{"lock_path", path}, {"error", std::strerror(errno)}});
      return;
    }
    // Polled, never a blocking flock: a holder that never lets go (a stuck process) must not
    // hang this construction, and a stop request (Ctrl-C in the host) must end the wait.
    const auto deadline = std::chrono::steady_clock::now() + kBootstrapLockWait;
    int rc;
    for (;;) {
      // LOCK_NB makes flock return at once. EWOULDBLOCK (held elsewhere) and EINTR (a signal) go
      // round again after a slice; success or another error leaves the loop with rc and errno as
      // flock set them.
      rc = ::flock(fd_, LOCK_EX | LOCK_NB);
      if (rc == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
      // A constructor that throws never gets its destructor run, so each throwing path closes the
      // descriptor itself first.
      if (stop.stop_requested()) {
        ::close(std::exchange(fd_, -1));
        throw EngineError::interrupted();
      }
      // Tested after a failed flock, so at least one attempt is made and the lock is still taken
      // if it comes free during the final slice.
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(std::exchange(fd_, -1));
        throw environment("bootstrap lock: " + path + " is held by another process (waited " +
                          std::to_string(kBootstrapLockWait.count()) + " s)");
      }
      std::this_thread::sleep_for(kWaitSlice);
    }
    if (rc == 0) {
      base::log::debug(kLogTarget, "fenra-persist: bootstrap flock acquired",
                       {{"lock_path", path}});
      return;
    }
    // Saved at once, because the logging and the close below may change errno.
    const int err = errno;
    // These errors are taken to mean that locking is not available here, which does not stop
    // construction. The file stays open without a lock until the destructor closes it.
    if (err == EPERM || err == ENOTSUP || err == ENOSYS) {
      base::log::warn(
          kLogTarget,
          "bootstrap flock unsupported on this platform \u2014 proceeding without advisory lock",
          {{"lock_path", path}, {"os_error", std::strerror(err)}});
      return;
    }
    ::close(std::exchange(fd_, -1));
    throw environment("bootstrap lock: " + path + ": " + std::strerror(err));
  }
  ~BootstrapLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
  }
  // A copy would close the same descriptor a second time, possibly after the number had been
  // reused for another file.
  BootstrapLock(const BootstrapLock&) = delete;
  BootstrapLock& operator=(const BootstrapLock&) = delete;

 private:
  // -1 means no open file. A value of 0 or more does not prove the lock is held, since the file
  // also stays open when flock is unsupported.
  int fd_ = -1;
};

// A plain text match on the start of the path: "/home/a/seed" matches, while "/tmpfs/seed" does
// not because the prefixes end in a slash. Relative paths never match, and links are not resolved.
bool has_ephemeral_prefix(std::string_view path) {
  for (std::string_view prefix : {"/tmp/", "/home/", "/root/", "/var/cache/", "/var/tmp/"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

// Picks the log level by how long the declared storage can be expected to last. The signer is not
// changed and nothing is refused, so this affects only what an operator sees.
void log_storage(const std::string& signing_key_id, const keyring::StorageDescriptor& descriptor) {
  using D = keyring::StorageDescriptor;
  // Only the variable's presence counts: an empty value or "0" suppresses as well. It turns the
  // path and user-scope warnings into INFO events; the in-memory warning below ignores it.
  const bool path_ok = std::getenv("FENRA_PERSIST_KEYRING_PATH_OK") != nullptr;
  if (const auto* hw = std::get_if<D::Hardware>(&descriptor.value)) {
    const std::string blob = hw->blob_path ? hw->blob_path->string() : std::string();
    base::log::info(kLogTarget, "fenra-persist: signer storage = hardware",
                    {{"signing_key_id", signing_key_id},
                     {"hardware_type", keyring::name(hw->hardware_type)},
                     {"blob_path", blob}});
  } else if (const auto* file = std::get_if<D::SoftwareFile>(&descriptor.value)) {
    const std::string path = file->path.string();
    if (has_ephemeral_prefix(path) && !path_ok) {
      base::log::warn(kLogTarget, kEphemeralWarning,
                      {{"signing_key_id", signing_key_id}, {"path", path}});
    } else {
      base::log::info(
          kLogTarget, "fenra-persist: signer storage = software_file",
          {{"signing_key_id", signing_key_id}, {"path", path}, {"suppressed", path_ok}});
    }
  } else if (const auto* os = std::get_if<D::SoftwareOsKeyring>(&descriptor.value)) {
    // Only user scope draws the warning; other scopes, and user scope once suppressed, are logged
    // at INFO with the scope named.
    if (os->scope == keyring::KeyringScope::User && !path_ok) {
      base::log::warn(kLogTarget, kUserScopeWarning,
                      {{"signing_key_id", signing_key_id}, {"backend", os->backend}});
    } else {
      base::log::info(kLogTarget, "fenra-persist: signer storage = OS keyring",
                      {{"signing_key_id", signing_key_id},
                       {"backend", os->backend},
                       {"scope", keyring::name(os->scope)}});
    }
  } else {
    // Reached by each descriptor that is none of the three kinds above, so a kind added to the
    // variant would be reported as in-memory until it gets its own branch.
    base::log::warn(kLogTarget, kInMemoryWarning, {{"signing_key_id", signing_key_id}});
  }
}

constexpr std::string_view kSealedSeedName = "ed25519.seed";
constexpr std::string_view kPqcSeedFile = "ml_dsa_65.seed";

// The classical half of the sealed identity: the Ed25519 seed held by the secure blob storage
// of `alias` under `dir`, minted there first when `mint` is set and it is absent.
std::shared_ptr<const keyring::HardwareSigner> open_sealed_ed25519(const std::string& dir,
                                                                   const std::string& alias,
                                                                   bool mint) {
  // Without minting nothing may be created: an absent directory holds no identity, and
  // opening the storage would make it.
  if (!mint && !key_file_exists(dir, "identity directory")) {
    throw keyring::KeyringError::key_not_found(std::string(kSealedSeedName));
  }
  keyring::SoftwareSecureBlobStorage storage(alias, dir);
  // Minted only when the load says KeyNotFound, which it says only of a blob that is really
  // absent: blob_exists also answers false for a path it cannot inspect, and minting then
  // would replace the node's identity.
  keyring::Bytes seed;
  try {
    seed = storage.load_blob(kSealedSeedName);
  } catch (const keyring::KeyringError& e) {
    // Without mint, or for any other kind of error, the original exception goes on to the caller
    // and nothing is written.
    if (!mint || e.kind() != keyring::KeyringError::Kind::KeyNotFound) throw;
    crypto::SecretBytes<32> fresh;
    crypto::fill_random(fresh.mutable_bytes());
    storage.store_blob(kSealedSeedName, fresh.bytes());
    // Read back rather than reused, so the signer is built from what the storage returns, and a
    // seed that cannot be loaded again fails now instead of at the next start.
    seed = storage.load_blob(kSealedSeedName);
  }
  // Wipes the plain seed on each way out from here, including the size error below. It is declared
  // after seed, so it is destroyed first, while the buffer it refers to still exists.
  struct Wipe {
    keyring::Bytes& bytes;
    ~Wipe() { crypto::secure_wipe(bytes.data(), bytes.size()); }
  } wipe{seed};
  // The fixed-size span below trusts its caller for the length, so a shorter blob would be read
  // past its end without this check.
  if (seed.size() != 32) {
    throw keyring::KeyringError::invalid_key("sealed Ed25519 seed must be 32 bytes, got " +
                                             std::to_string(seed.size()));
  }
  return std::make_shared<const keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(
          std::span<const std::uint8_t, 32>(seed.data(), 32), alias));
}

// Publishes a fresh ML-DSA-65 seed as the new file `path`, mode 0600: complete or not at all
// (a full disk leaves no partial seed), and never over an existing file. A seed another
// process published first is left for the caller to load.
void mint_pqc_seed(const std::filesystem::path& path) {
  // Random bytes are drawn before the directory is touched, so a failing generator leaves nothing
  // behind on disk.
  crypto::SecretBytes<32> seed;
  try {
    crypto::fill_random(seed.mutable_bytes());
  } catch (const std::exception& e) {
    throw environment(std::string("OS CSPRNG unavailable, refusing to mint an ML-DSA-65 seed: ") +
                      e.what());
  }
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    throw environment("could not create " + path.parent_path().string() + ": " + ec.message());
  }
  ec = keyring::create_key_file(path, seed.bytes());
  // file_exists means another process won the race between the caller's existence check and this
  // call. That counts as success, since the caller then loads whichever seed is at the path.
  if (ec && ec != std::errc::file_exists) {
    throw environment("could not write ML-DSA-65 seed to " + path.string() + ": " + ec.message());
  }
}

std::shared_ptr<const records::LocalSigner> sealed_local_signer(const EngineConfig& config,
                                                                Runtime& runtime) {
  // Both optionals are dereferenced unchecked; build_local_signer runs check_identity_arguments
  // first, which guarantees that the two are set together.
  const std::string& dir = *config.identity_dir;
  const std::string& alias = *config.keystore_alias;
  std::shared_ptr<const keyring::HardwareSigner> classical;
  try {
    classical = open_sealed_ed25519(dir, alias, config.create_identity_if_missing);
  } catch (const std::exception& e) {
    throw environment(
        "could not open sealed Ed25519 identity " +
        base::quoted_debug(alias, base::DebugEscapes::kUnicodeControls) + " under " + dir + ": " +
        e.what() +
        ". The node's classical half is sealed at rest and is NOT a bare seed file. If this node "
        "has never been provisioned, pass create_identity_if_missing=True \u2014 but note that "
        "MINTS A NEW COMPLETE IDENTITY (both halves), which is what FenraAgent#1009 was.");
  }
  const std::filesystem::path seed_path = std::filesystem::path(dir) / kPqcSeedFile;
  // Each half is tested on its own. If an earlier run stored the Ed25519 seed and stopped before
  // this point, a later run with minting allowed keeps that seed and adds only the ML-DSA-65 one.
  if (!key_file_exists(seed_path, "ML-DSA-65 seed")) {
    if (!config.create_identity_if_missing) {
      throw environment(
          "no ML-DSA-65 seed at " + seed_path.string() +
          " \u2014 this node has a classical half and no post-quantum half. Fenra has no "
          "classical-only configuration: such a node signs rows that every federation-tier peer "
          "refuses, while reporting healthy itself. Provision the seed, or pass "
          "create_identity_if_missing=True to mint a COMPLETE identity.");
    }
    mint_pqc_seed(seed_path);
  }
  // The post-quantum id is derived from the alias: "node-a" gives "node-a-pqc". Changing the
  // suffix would change the key id this half is loaded under.
  const std::string pqc_key_id = alias + "-pqc";
  PqcSeedSigner pqc;
  try {
    // Loads from disk even straight after minting, so a seed that another process published first
    // is the one used.
    pqc = load_pqc_seed_signer(seed_path.string(), pqc_key_id);
  } catch (const std::exception& e) {
    throw environment("ML-DSA-65 seed at " + seed_path.string() +
                      " is present but unusable: " + e.what());
  }
  // Reading the classical public key may wait on the key's holder: it runs on the runtime.
  return runtime.block_on([&] {
    return records::LocalSigner::from_hardware(alias, pqc_key_id, classical, pqc.signer);
  });
}

}  // namespace

// Processes exclude one another only if they arrive at the same path here, so a change to this
// order or to a file name would let old and new processes run side by side without sharing a lock.
std::string bootstrap_lock_path(const EngineConfig& config) {
  if (config.key_dir) {
    return (std::filesystem::path(*config.key_dir) / ".persist-bootstrap.lock").string();
  }
  if (const char* dir = std::getenv("FENRA_DATA_DIR")) {
    return (std::filesystem::path(dir) / ".persist-bootstrap.lock").string();
  }
  return "/tmp/fenra-persist-bootstrap.lock";
}

std::shared_ptr<const keyring::HardwareSigner> open_key_store(const EngineConfig& config) {
  // A signer hook in the configuration wins over key_dir, which in turn wins over the keyring's
  // default location. The choice is made again on each attempt.
  const auto open = [&]() -> std::shared_ptr<const keyring::HardwareSigner> {
    if (config.open_platform_signer) return config.open_platform_signer(config.signing_key_id);
    if (config.key_dir) {
      return keyring::create_platform_signer(config.signing_key_id,
                                             std::filesystem::path(*config.key_dir));
    }
    return keyring::create_platform_signer(config.signing_key_id);
  };
  std::shared_ptr<const keyring::HardwareSigner> signer;
  {
    // Held across all attempts and the pauses between them, so another process cannot slip in
    // between a failure and its retry. The braces release it before the descriptor is read and
    // logged.
    BootstrapLock lock(bootstrap_lock_path(config), config.stop);
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
      try {
        signer = open();
        if (attempt > 1) {
          base::log::info(kLogTarget, "fenra-persist: signer recovered after retry",
                          {{"attempt", attempt}});
        }
        break;
      } catch (const std::exception& e) {
        // Any std::exception counts as transient until the fourth attempt, whose error is passed
        // on.
        if (attempt == kAttempts) throw environment(std::string("fenra-keyring: ") + e.what());
        base::log::warn(kLogTarget, "fenra-persist: signer init transient failure, retrying",
                        {{"attempt", attempt}, {"error", e.what()}});
        // Attempts 1 to 3 use delays 0 to 2, and attempt 4 has already thrown, so retry_delays
        // needs at least three entries. An interruption thrown here leaves the loop, because this
        // handler is outside its own try block.
        sleep_unless_stopped(config.retry_delays[attempt - 1], config.stop);
      }
    }
  }
  // Where the key is held, as the signer declares it: a software key is never called hardware.
  const keyring::StorageDescriptor descriptor = signer->storage_descriptor();
  const bool hardware_backed =
      std::holds_alternative<keyring::StorageDescriptor::Hardware>(descriptor.value);
  base::log::info(kLogTarget, "fenra-persist: signer initialised",
                  {{"signing_key_id", config.signing_key_id},
                   {"hardware_backed", hardware_backed},
                   {"variant", hardware_backed ? "hardware" : "software"}});
  log_storage(config.signing_key_id, descriptor);
  return signer;
}

void check_identity_arguments(const EngineConfig& config) {
  const bool has_dir = config.identity_dir.has_value();
  const bool has_alias = config.keystore_alias.has_value();
  const bool has_key_id = config.local_key_id.has_value();
  const bool has_key_path = config.local_key_path.has_value();
  // After this test has_dir alone stands for the pair, and the same holds for has_key_id once the
  // local pair has been compared further down.
  if (has_dir != has_alias) {
    throw invalid("identity_dir and keystore_alias must both be provided or both omitted");
  }
  if (has_dir) {
    if (has_key_id || has_key_path) {
      throw invalid(
          "identity_dir + keystore_alias resolve the node's own identity; local_key_id / "
          "local_key_path supply a different one. Passing both is ambiguous \u2014 a node has "
          "ONE identity. Use the keystore pair in production and the local_* pair in tests.");
    }
    return;
  }
  if (has_key_id != has_key_path) {
    throw invalid("local_key_id and local_key_path must both be provided or both omitted");
  }
  // Either post-quantum argument alone is enough to trigger this, since that half is only an
  // addition to a classical local key.
  if (!has_key_id && (config.local_pqc_key_id || config.local_pqc_key_path)) {
    throw invalid("local_pqc_key_* requires local_key_id + local_key_path");
  }
}

std::shared_ptr<const records::LocalSigner> build_local_signer(const EngineConfig& config,
                                                               Runtime& runtime) {
  // Must come first: the dereferences on both paths below rely on the pairs it enforces.
  check_identity_arguments(config);
  if (config.identity_dir) return sealed_local_signer(config, runtime);
  if (config.local_key_id) {
    std::optional<std::filesystem::path> pqc_path;
    if (config.local_pqc_key_path) pqc_path = *config.local_pqc_key_path;
    return records::LocalSigner::load(*config.local_key_id, *config.local_key_path,
                                      config.local_pqc_key_id, pqc_path);
  }
  // No identity arguments is a valid configuration, so callers have to handle null.
  return nullptr;
}

std::string node_key_id_of(const records::LocalSigner& signer) {
  return records::format_key_id(signer.key_id(), signer.public_key());
}

// Errors from reading the seed pass through unchanged; sealed_local_signer adds the path to them.
// The result carries the path next to the signer, and own_path is moved into it only after
// from_file has used it.
PqcSeedSigner load_pqc_seed_signer(const std::string& path, std::string key_id) {
  std::string own_path = path;
  auto signer = std::make_shared<const keyring::MlDsa65SoftwareSigner>(
      keyring::MlDsa65SoftwareSigner::from_file(own_path, std::move(key_id)));
  return PqcSeedSigner{std::move(signer), std::move(own_path)};
}

}  // namespace fenra::engine
