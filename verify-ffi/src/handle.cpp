/*
 * Builds, destroys and describes the record behind the C handle, and lends out its named-key
 * storage. Initialisation installs logging, checks the random source, then fills the record with a
 * thread pool, a platform signer, an ML-DSA-65 signer and an Ed25519 signer, and finally looks for
 * an older key file to import. Without the pool or the platform signer no handle is returned,
 * while the ML-DSA-65 signer may be absent. Named-key storage is opened by the first call that
 * needs it, under a mutex held for as long as the returned guard lives.
 */
#include "handle.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/key_directory.hpp"
#include "fenra/keyring/signer_factory.hpp"
#include "frame.hpp"

namespace fenra::verify_ffi {

namespace {

namespace fs = std::filesystem;
namespace log = base::log;

// An unset variable gives nullopt, but one set to the empty string gives an empty string, so
// callers treat it as set.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Here an empty HOME counts the same as an unset one; both give an empty path, which callers test
// with empty().
fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return {};
}

std::string optional_path_text(const std::optional<fs::path>& path) {
  return keyring::debug_optional_text(path ? std::optional<std::string>(path->string())
                                           : std::nullopt);
}

// One import attempt of the older key file's bytes; true when the signer took them.
bool import_form(keyring::MutableEd25519Signer& signer, std::span<const std::uint8_t> seed,
                 std::string_view success, std::string_view failure) {
  // Only a KeyringError means that this form was refused: it is logged and turned into false so
  // that the caller can try the next form. Other exceptions pass through.
  try {
    signer.import_key(seed);
    log::info(kTarget, success);
    return true;
  } catch (const keyring::KeyringError& error) {
    log::warn(kTarget, std::string(failure) + error.what());
    return false;
  }
}

// The raw, base64 and hexadecimal forms of an older key file, in that order.
bool import_older_key_file(keyring::MutableEd25519Signer& signer, const fs::path& path) {
  log::info(kTarget, "Attempting to auto-import key from: " + path.string());
  std::string content;
  {
    // Opened in binary mode because a raw key may contain any byte value, including ones that look
    // like line ends.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      log::warn(kTarget, "Failed to read key file " + path.string() + ": " +
                             std::error_code(errno, std::system_category()).message());
      return false;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error, so ferror tells them apart. It
    // has to be asked before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
      log::warn(kTarget, "Failed to read key file " + path.string() + ": read error");
      return false;
    }
  }
  auto bytes_of = [](std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  // The raw form needs exactly 32 bytes, so a raw key followed by a newline (33 bytes) does not
  // match. If the signer refuses the bytes, the text forms below still get their turn.
  if (content.size() == 32 &&
      import_form(signer, bytes_of(content), "Auto-imported 32-byte raw Ed25519 key",
                  "Failed to import raw key: ")) {
    return true;
  }
  // Base64: keep only the alphabet and padding, decode leniently (no padding rules).
  {
    // A symbol's position in this string is its six-bit value: 'A' is 0, 'a' is 26, '0' is 52 and
    // '/' is 63.
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> decoded;
    std::uint32_t acc = 0;
    int bits = 0;
    // The low `bits` bits of acc are those not yet written out. Over four symbols the count goes
    // 6, 12 to 4, 10 to 2, 8 to 0, giving three bytes; older bits shift out of the top of acc
    // unused. A 32-byte key is 43 symbols and one '=': 258 bits make 32 bytes, and the last 2 bits
    // are dropped.
    for (const char c : content) {
      if (c == '=') continue;
      const std::size_t at = kAlphabet.find(c);
      if (at == std::string_view::npos) continue;
      acc = (acc << 6) | static_cast<std::uint32_t>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        decoded.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
      }
    }
    if (decoded.size() == 32) {
      const bool ok = import_form(signer, decoded, "Auto-imported base64-encoded Ed25519 key",
                                  "Failed to import base64 key: ");
      // The decoded copy is wiped before `ok` is looked at, so it is cleared whether the signer
      // took the key or refused it.
      crypto::secure_wipe(decoded.data(), decoded.size());
      if (ok) return true;
    } else {
      // This warning does not end the attempt. A hexadecimal key file also lands here, since its
      // 64 digits are all base64 symbols and decode to 48 bytes; the hexadecimal step then reads
      // it.
      log::warn(kTarget,
                "Base64 decoded key is " + std::to_string(decoded.size()) + " bytes (expected 32)");
      crypto::secure_wipe(decoded.data(), decoded.size());
    }
  }
  // Hexadecimal: keep only hex digits; exactly 64 must remain.
  {
    std::string digits;
    // Spaces, colons and newlines between digits are dropped. A leading "0x" is not fully removed:
    // its '0' is itself a digit, so such a key counts 65 digits and is not accepted.
    for (const char c : content) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
        digits.push_back(c);
      }
    }
    if (digits.size() == 64) {
      std::vector<std::uint8_t> decoded = base::hex_decode(digits);
      const bool ok = import_form(signer, decoded, "Auto-imported hex-encoded Ed25519 key",
                                  "Failed to import hex key: ");
      crypto::secure_wipe(decoded.data(), decoded.size());
      crypto::secure_wipe(digits.data(), digits.size());
      if (ok) return true;
    }
    crypto::secure_wipe(digits.data(), digits.size());
  }
  crypto::secure_wipe(content.data(), content.size());
  log::warn(kTarget,
            "Could not parse key file " + path.string() + " (tried raw, base64, hex formats)");
  return false;
}

// Runs once during initialisation, after the signer has been constructed, since it depends on
// whether the signer already found a stored key.
void migrate_older_key_file(keyring::MutableEd25519Signer& signer) {
  const std::string storage = optional_path_text(signer.storage_path());
  // A stored key takes precedence: returning here keeps an older file from replacing it.
  if (signer.has_key()) {
    log::info(kTarget, "\xE2\x9C\x93 Zurira key loaded from persistent storage at " + storage);
    return;
  }
  log::info(kTarget,
            "No persisted Zurira key found. Key will be stored at " + storage + " after import.");
  struct Place {
    std::optional<fs::path> path;
    const char* found;
  };
  // The order of insertion is the order of search: the explicit variable, the working directory,
  // the user's home, then the system-wide directory.
  std::vector<Place> places;
  if (auto key_path = env_text("FENRA_KEY_PATH")) {
    places.push_back({fs::path(*key_path), "Found agent key at FENRA_KEY_PATH: "});
  }
  places.push_back({fs::path("agent_signing.key"), "Found agent key in current directory: "});
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    places.push_back(
        {fs::path(home) / ".fenra" / "agent_signing.key", "Found agent key in user home: "});
  }
  places.push_back({fs::path("/etc/fenra/agent_signing.key"), "Found agent key in /etc/fenra: "});
  for (const Place& place : places) {
    std::error_code ec;
    // symlink_status looks at the entry itself and does not follow a link, so a dangling link
    // counts as found and then fails when it is opened.
    const auto status = fs::symlink_status(*place.path, ec);
    if (ec || !fs::exists(status)) continue;
    log::info(kTarget, place.found + place.path->string());
    log::info(kTarget, "Found legacy agent_signing.key at " + place.path->string() +
                           ", attempting migration...");
    if (import_older_key_file(signer, *place.path)) {
      log::info(kTarget, "\xE2\x9C\x93 Successfully migrated agent key from " +
                             place.path->string() + " to new storage");
    } else {
      log::warn(kTarget, "Failed to migrate agent_signing.key from " + place.path->string());
    }
    // The first entry that exists ends the search, even when its import failed; later places are
    // not used as a fallback.
    return;
  }
  log::debug(kTarget, "No agent_signing.key found in any standard location");
}

}  // namespace

// ---- runtime ----

struct HandleRuntime::Impl {
  boost::asio::thread_pool pool;
  explicit Impl(unsigned threads) : pool(threads) {}
};

// hardware_concurrency may return 0 when the count is unknown, so at least one worker is
// requested; a pool without threads would run nothing.
HandleRuntime::HandleRuntime()
    : impl_(std::make_unique<Impl>(std::max(1u, std::thread::hardware_concurrency()))) {}

HandleRuntime::~HandleRuntime() {
  // stop comes before join: join alone would first work through the whole queue. After stop, join
  // waits just for the jobs already running.
  impl_->pool.stop();
  impl_->pool.join();
}

void HandleRuntime::block_on(const std::function<void()>& work) {
  // With a single worker, the posted job could not start until this call returned, while this call
  // would be waiting for that job.
  if (impl_->pool.get_executor().running_in_this_thread()) {
    throw std::logic_error(
        "Cannot block the current thread from within a runtime: this function was called from "
        "a thread that is running the handle's runtime");
  }
  std::promise<void> done;
  std::future<void> result = done.get_future();
  // Capturing by reference works because result.get() below keeps this stack frame alive until the
  // job has stored a value or an exception.
  boost::asio::post(impl_->pool, [&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  result.get();
}

// ---- named-key slot ----

NamedKeyGuard::NamedKeyGuard(VerifyHandle& handle, std::unique_lock<std::mutex> lock)
    : handle_(handle), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

NamedKeyGuard::~NamedKeyGuard() {
  // The count taken at construction is compared, rather than tested against zero, so a guard made
  // while another exception is already in flight does not poison the slot merely by being
  // destroyed. This body runs before lock_ is released, so the flag is written under the mutex.
  if (std::uncaught_exceptions() > uncaught_) handle_.named_key_poisoned = true;
}

fs::path named_key_storage_dir() {
  if (auto dir = env_text("FENRA_DATA_DIR")) return *dir;
  // Without a HOME the storage stays beside the working directory rather than in the account
  // database's home.
  if (home_directory().empty()) return fs::path(".") / "fenra-verify";
  return keyring::user_data_dir("fenra-verify");
}

std::unique_ptr<NamedKeyGuard> acquire_named_key_storage(VerifyHandle& handle) {
  std::unique_lock lock(handle.named_key_mutex);
  // Nothing in this code clears the flag, so once it is set the refusal lasts for the life of the
  // handle.
  if (handle.named_key_poisoned) {
    log::error(kTarget, "Failed to lock named_key_storage mutex");
    return nullptr;
  }
  if (!handle.named_key_storage) {
    // The environment is read at first use, not at initialisation. Once the storage exists, later
    // changes to the variables have no effect on this handle.
    const fs::path dir = named_key_storage_dir();
    log::info(kTarget, "Initializing named key storage", {{"storage_dir", dir.string()}});
    try {
      handle.named_key_storage = keyring::create_secure_blob_storage("named_keys", dir);
    } catch (const keyring::KeyringError& error) {
      log::error(kTarget, std::string("Failed to create named key storage: ") + error.what());
      // The slot stays empty and is not poisoned, and the lock is released on return, so the next
      // call tries to create the storage again.
      return nullptr;
    }
    log::info(kTarget, "Named key storage initialized",
              {{"hw_backed", handle.named_key_storage->is_hardware_backed()}});
  }
  return std::make_unique<NamedKeyGuard>(handle, std::move(lock));
}

}  // namespace fenra::verify_ffi

using namespace fenra::verify_ffi;
namespace log = fenra::base::log;
namespace fs = std::filesystem;

extern "C" {

void* fenra_verify_init(void) {
  install_logging_once();
  log::info(kTarget, "FenraVerify FFI init starting (v19.0.0)");
  // An empty result means that the check passed. A failure is logged and initialisation carries
  // on.
  if (const auto& failure = fenra::crypto::run_rng_startup_health_check(); failure) {
    log::error(kTarget,
               "RNG startup health-check FAILED \xE2\x80\x94 entropy source producing detectably "
               "non-random output; all crypto draws now fail-secure",
               {{"test", failure->test}, {"detail", failure->detail}});
  } else {
    log::info(kTarget, "RNG startup health-check: OK (SP 800-90B)");
  }
  auto handle = std::make_unique<VerifyHandle>();
  log::info(kTarget, "Creating async runtime");
  try {
    handle->runtime = std::make_unique<HandleRuntime>();
  } catch (const std::exception& error) {
    log::error(kTarget, std::string("Failed to create async runtime: ") + error.what());
    return nullptr;
  }
  try {
    std::shared_ptr<const fenra::keyring::HardwareSigner> signer =
        fenra::keyring::create_platform_signer("fenra_verify_key");
    log::info(kTarget, "Platform signer created",
              {{"hardware_type", fenra::keyring::name(signer->hardware_type())},
               {"algorithm", fenra::keyring::name(signer->algorithm())}});
    handle->platform_signer = std::move(signer);
  } catch (const std::exception& error) {
    log::error(kTarget, std::string("Failed to create platform signer: ") + error.what());
    return nullptr;
  }
  try {
    // The seed is drawn afresh for each handle and is not stored here, so the ML-DSA-65 public key
    // differs from one handle to the next.
    fenra::crypto::SecretBytes<32> seed;
    fenra::crypto::fill_random(seed.mutable_bytes());
    handle->ml_dsa_65 = std::make_shared<const fenra::keyring::MlDsa65SoftwareSigner>(
        fenra::keyring::MlDsa65SoftwareSigner::from_bytes(seed.bytes(), "fenra_verify_pqc"));
    log::info(kTarget, "ML-DSA-65 signer created",
              {{"pqc_public_key_size", handle->ml_dsa_65->public_key().size()}});
  } catch (const std::exception& error) {
    // Unlike the two steps above, a failure here leaves ml_dsa_65 null and goes on; users of that
    // member must test it.
    log::warn(kTarget, std::string("ML-DSA-65 signer unavailable: ") + error.what());
  }
  const auto data_dir = env_text("FENRA_DATA_DIR");
  const auto key_path = env_text("FENRA_KEY_PATH");
  std::error_code ec;
  // The error_code overload keeps an unreadable working directory from throwing; the snapshot then
  // shows it as absent.
  const fs::path cwd = fs::current_path(ec);
  log::info(kTarget, "VERIFY Creating Ed25519 signer - environment snapshot",
            {{"fenra_data_dir", fenra::keyring::debug_optional_text(data_dir)},
             {"fenra_key_path", fenra::keyring::debug_optional_text(key_path)},
             {"current_dir", fenra::keyring::debug_optional_text(
                                 ec ? std::nullopt : std::optional<std::string>(cwd.string()))}});
  handle->ed25519_signer = std::make_unique<fenra::keyring::MutableEd25519Signer>("agent_signing");
  log::info(kTarget, "VERIFY Ed25519 signer initialized");
  // Logged before the migration, so this text describes the signer as it was before any older key
  // file was imported.
  log::info(kTarget, handle->ed25519_signer->diagnostics());
  migrate_older_key_file(*handle->ed25519_signer);
  log::info(kTarget, "FenraVerify FFI init complete \xE2\x80\x94 handle ready");
  return handle.release();
}

// Null is accepted and does nothing beyond the log line. The handle must not be in use by another
// call, nor be used again afterwards; the named-key mutex is not taken here.
void fenra_verify_destroy(void* handle) {
  log::info(kTarget, "fenra_verify_destroy called");
  if (handle == nullptr) return;
  try {
    auto* record = static_cast<VerifyHandle*>(handle);
    // The runtime goes first so that its workers have been joined before the signers and the
    // storage are released.
    record->runtime.reset();
    record->platform_signer.reset();
    record->ml_dsa_65.reset();
    record->ed25519_signer.reset();
    record->named_key_storage.reset();
    delete record;
    log::info(kTarget, "FenraVerify handle destroyed");
  } catch (...) {
    log::error(kTarget, "PANIC in fenra_verify_destroy: " + panic_text(std::current_exception()));
  }
}

VerifyStatus fenra_verify_get_diagnostics(void* handle, uint8_t** out, size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) {
    log::error(kTarget, "get_diagnostics: null arguments");
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  // ed25519_signer needs no null test: initialisation returns a handle only after setting it.
  const std::string text = static_cast<VerifyHandle*>(handle)->ed25519_signer->diagnostics();
  if (!write_buffer(std::string_view(text), out, out_len)) {
    log::error(kTarget, "get_diagnostics: malloc failed");
    return FENRA_VERIFY_INTERNAL_ERROR;
  }
  log::debug(kTarget, "Diagnostics returned (" + std::to_string(text.size()) + " bytes)");
  return FENRA_VERIFY_SUCCESS;
}

}  // extern "C"
