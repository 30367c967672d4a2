/*
 * Loads the node's 64-byte private transport identity, and decides how identities learned from
 * others are treated. The identity comes either from a plain file, created on first use, or from a
 * keystore, which takes over an existing file before it would generate a key. Both loaders pass
 * the raw bytes through one parser and turn a failure to read, store or parse into a config
 * TransportError naming the path or key id. The last two functions touch no storage: one ranks a
 * live binding against a stored one, the other turns an announce frame into a view once its keys
 * match those of the link.
 */
#include "fenra/edge/transport/transport_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/identity.hpp"
#include "bravindle/driver/identity_file.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/transport_keystore.hpp"

namespace fenra::edge::transport {
namespace {

namespace bd = bravindle::driver;
namespace log = base::log;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file; on failure the system's text of what went wrong. The buffer is wiped when it
// goes: it holds private key bytes.
struct FileBytes {
  std::vector<std::uint8_t> bytes;
  ~FileBytes() { crypto::secure_wipe(bytes.data(), bytes.size()); }
};
// Appends to out and returns nullopt on success, so a returned string means failure. An empty file
// is a success with no bytes; checking the length is left to the callers.
std::optional<std::string> read_whole(const std::filesystem::path& path, FileBytes& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  std::uint8_t chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any byte arrives; that is not a failure, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close and the wipe run, since close may overwrite errno and the message would
      // then describe the wrong error.
      const int err = errno;
      ::close(fd);
      crypto::secure_wipe(chunk, sizeof chunk);
      return errno_text(err);
    }
    if (n == 0) break;
    out.bytes.insert(out.bytes.end(), chunk, chunk + n);
  }
  // The stack buffer still holds the last key bytes read, so it is wiped on the success path as
  // well as on the error path above.
  crypto::secure_wipe(chunk, sizeof chunk);
  ::close(fd);
  return std::nullopt;
}

// The identity of exactly 64 private bytes, or the stack's key error for any other bytes.
std::optional<bd::NodeIdentity> identity_of(std::span<const std::uint8_t> bytes, std::string& why) {
  if (bytes.size() != 64) {
    // Bytes of the wrong length are still handed to the library, just to get its own error text.
    // Should it accept them, the text written here is used instead; either way the result is
    // nullopt.
    auto made =
        bravindle::Identity::from_private_key(bravindle::ByteView(bytes.data(), bytes.size()));
    why = made.ok() ? "private key must be 64 bytes, got " + std::to_string(bytes.size())
                    : made.error().display();
    return std::nullopt;
  }
  return bd::NodeIdentity::from_private_bytes(std::span<const std::uint8_t, 64>(bytes.data(), 64),
                                              &why);
}

std::string keyring_text(const keyring::KeyringError& e) { return e.what(); }

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number;
  // it becomes 0 instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// An existing file that cannot be read or parsed throws and is left as it is. Generating a
// replacement there would change the node's identity without notice.
bd::NodeIdentity load_or_create_file_identity(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status)) {
    FileBytes file;
    if (auto failed = read_whole(path, file))
      throw TransportError::config("read identity " + path.string() + ": " + *failed);
    std::string why;
    auto identity = identity_of(file.bytes, why);
    if (!identity) throw TransportError::config("parse identity " + path.string() + ": " + why);
    // The optional's content is an lvalue, so without the move the return would copy the identity.
    return std::move(*identity);
  }
  bd::NodeIdentity made = bd::NodeIdentity::generate();
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent path, and then there is no directory to create.
  if (!parent.empty()) {
    // Directories that already exist are no error, and the call resets ec, which may still hold
    // "not found" from the status check.
    std::filesystem::create_directories(parent, ec);
    if (ec)
      throw TransportError::config("create identity dir " + parent.string() + ": " + ec.message());
  }
  if (auto failed = bd::save_identity_file(path, made))
    throw TransportError::config("write identity " + path.string() + ": " + failed->code.message());
  int rc = 0;
  // Mode 0600 leaves reading and writing to the owner alone. The call is repeated while a signal
  // interrupts it.
  do rc = ::chmod(path.c_str(), 0600);
  while (rc != 0 && errno == EINTR);
  if (rc != 0)
    throw TransportError::config("chmod 600 " + path.string() + ": " + errno_text(errno));
  log::info(kMeshLogTarget, "generated new Reticulum transport identity",
            {{"path", path.string()}});
  return made;
}

// The sources are tried in a fixed order: the keystore entry, then the file at path, then a new
// key. Once the keystore has an entry, the file is not looked at.
bd::NodeIdentity load_keystore_identity(const std::filesystem::path& path, std::string_view key_id,
                                        keyring::TransportKeystore& keystore) {
  const std::string id(key_id);
  std::optional<crypto::SecretBytes<64>> bytes;
  try {
    bytes = keystore.load(key_id);
  } catch (const keyring::KeyringError& e) {
    // A keystore that fails is not treated as one without an entry. Going on would adopt or
    // generate a key while the real one may still be stored.
    throw TransportError::config("keystore load for transport identity " + id + ": " +
                                 keyring_text(e));
  }
  std::error_code ec;
  if (bytes) {
    log::info(kMeshLogTarget, "loaded RNS transport identity from keystore",
              {{"key_id", id}, {"hardware_backed", keystore.is_hardware_backed()}});
  } else if (std::filesystem::exists(std::filesystem::status(path, ec))) {
    // A deployment that ran without a keystore: its identity moves into the keystore once, so
    // the node keeps the identity its peers bound.
    FileBytes file;
    if (auto failed = read_whole(path, file))
      throw TransportError::config("adopt: read identity " + path.string() + ": " + *failed);
    // Must come before the fixed-size span below: building a 64-byte span over a range of another
    // length is undefined behaviour.
    if (file.bytes.size() != 64)
      throw TransportError::config("adopt: identity " + path.string() + " is " +
                                   std::to_string(file.bytes.size()) + " bytes, expected 64");
    const std::span<const std::uint8_t, 64> adopted(file.bytes.data(), 64);
    try {
      // Stored before the file is renamed, so if the store throws, the file is still in place for
      // the next start.
      keystore.store(key_id, adopted);
    } catch (const keyring::KeyringError& e) {
      throw TransportError::config("adopt: keystore store for " + id + ": " + keyring_text(e));
    }
    std::filesystem::path archived = path;
    // Replaces the last extension: at second 1700000000, "node.key" becomes
    // "node.migrated-1700000000".
    archived.replace_extension("migrated-" + std::to_string(unix_seconds_now()));
    // A failed rename only warns. The keystore already holds the key, and the next start finds it
    // there first.
    std::filesystem::rename(path, archived, ec);
    if (!ec) {
      log::warn(kMeshLogTarget,
                "adopted RNS transport identity from file into keystore; original archived "
                "(keystore-tier now load-bearing)",
                {{"key_id", id},
                 {"archived", archived.string()},
                 {"hardware_backed", keystore.is_hardware_backed()}});
    } else {
      log::warn(kMeshLogTarget,
                "adopted RNS transport identity into keystore BUT failed to archive original "
                "file; operator should manually move/secure it (keystore-tier is now "
                "load-bearing)",
                {{"key_id", id}, {"path", path.string()}, {"error", ec.message()}});
    }
    // The span views file.bytes, which is wiped at the end of this branch, so it has to be used
    // here.
    bytes.emplace(adopted);
  } else {
    try {
      keystore.generate_and_store(key_id);
    } catch (const keyring::KeyringError& e) {
      throw TransportError::config("generate_and_store transport identity " + id + ": " +
                                   keyring_text(e));
    }
    try {
      // The new key is read back through the same load as on later starts, so an entry that cannot
      // be loaded shows up now.
      bytes = keystore.load(key_id);
    } catch (const keyring::KeyringError& e) {
      throw TransportError::config("post-generate load for " + id + ": " + keyring_text(e));
    }
    if (!bytes)
      throw TransportError::config("post-generate load for " + id +
                                   " returned None \u2014 keystore contract violation");
    log::info(kMeshLogTarget, "generated fresh RNS transport identity in keystore",
              {{"key_id", id}, {"hardware_backed", keystore.is_hardware_backed()}});
  }
  std::string why;
  auto identity = identity_of(bytes->bytes(), why);
  if (!identity) throw TransportError::config("parse keystore-loaded identity " + id + ": " + why);
  return std::move(*identity);
}

// The tests run in order and the first match wins. 0: the live binding is rooted and owns its key.
// 1: the stored binding is not rooted. 3: the stored one is rooted and its key hashes to the live
// identity hash. 2: it is rooted, but the hashes differ or one is absent. An unrooted live binding
// with hash H against a rooted stored key that also hashes to H gives 3.
std::uint8_t heal_verdict(BindingTier live_provenance, bool live_owns_key,
                          const std::optional<std::array<std::uint8_t, 16>>& live_identity_hash,
                          const StoredTransportBinding& stored) {
  if (live_provenance == BindingTier::Rooted && live_owns_key) return 0;
  if (stored.provenance != BindingTier::Rooted) return 1;
  const auto stored_hash = identity_hash_of(stored.transport_public_key);
  return stored_hash && live_identity_hash && *stored_hash == *live_identity_hash ? 3 : 2;
}

std::optional<AnnounceView> announce_from_fann_frame(
    const OwnAnnounce& frame, std::span<const std::uint8_t, 64> link_public_keys) {
  std::array<std::uint8_t, 64> keys{};
  // X25519 fills bytes 0 to 31 and Ed25519 bytes 32 to 63. The link's keys must use the same
  // order, or the comparison below fails for a genuine frame.
  std::copy(frame.x25519_public.begin(), frame.x25519_public.end(), keys.begin());
  std::copy(frame.ed25519_public.begin(), frame.ed25519_public.end(), keys.begin() + 32);
  if (!std::equal(keys.begin(), keys.end(), link_public_keys.begin())) return std::nullopt;
  AnnounceView view;
  view.app_data.assign(frame.app_data.begin(), frame.app_data.end());
  view.dest_hash = frame.named_destination;
  view.transport_public_key = keys;
  if (const auto identity_hash = identity_hash_of(keys)) {
    // Both statics are built on the first call and then shared, since the name digest does not
    // depend on the frame.
    static const std::vector<std::string> aspects{"edge"};
    static const bravindle::NameHash name = bravindle::destination_name_digest("fenra", aspects);
    std::array<std::uint8_t, 26> material{};
    std::copy(name.begin(), name.end(), material.begin());
    // The 16-byte identity hash follows the name digest, which leaves 10 of the 26 bytes for the
    // digest.
    std::copy(identity_hash->begin(), identity_hash->end(), material.begin() + name.size());
    const auto digest = crypto::sha256(material);
    // Only the leading bytes of the SHA-256 digest are compared, as many as dest_hash has. A
    // mismatch does not reject the frame: the view is still returned and the caller has to look at
    // this flag.
    view.dest_hash_ok = std::equal(view.dest_hash.begin(), view.dest_hash.end(), digest.begin());
  }
  return view;
}

}  // namespace fenra::edge::transport
