#pragma once

// The encrypted key-value store: small secret records in one SQLite table `encrypted_kv`, so
// that a reader of the database file learns neither the values nor the names they are stored
// under. Namespaces and keys are stored only as HMAC-SHA3-256 blinds; values and the key bytes
// are sealed with XChaCha20-Poly1305 under a key derived per namespace; every key derives from
// one store secret (HKDF-SHA3-256). A verifier row written at creation proves at every later
// open that the secret is the store's: any other secret is refused before anything is written.
//
// Ownership and threads: one SQLite connection per store, shared by reference count and
// guarded by one mutex, so statements of one store run one at a time; blinding, derivation and
// sealing run on the calling thread before the statement is handed over, opening after it. Any
// thread may call any member. Dropping the handle wipes its 64 bytes of key material; the
// connection closes with its last reference.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::store::sqlite {
class Connection;
}

namespace fenra::engine::kv {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class EncryptedKvError : public base::Error {
 public:
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t {
    kWrongPassphrase,
    kAuthFailure,
    kCrypto,
    kBackend,
    kInvalidArgument,
    kHardwareCustodyUnavailable,
  };
  static EncryptedKvError wrong_passphrase();
  static EncryptedKvError auth_failure(std::string detail);
  static EncryptedKvError crypto(std::string detail);
  static EncryptedKvError backend(std::string detail);
  static EncryptedKvError invalid_argument(std::string detail);
  static EncryptedKvError hardware_custody_unavailable(std::string detail);

  Kind kind() const noexcept { return kind_; }
  // The variant's payload (empty for kWrongPassphrase).
  const std::string& detail() const noexcept { return detail_; }
  // The debug form: `WrongPassphrase` alone, every other variant its name with the quoted,
  // escaped detail in parentheses, e.g. `AuthFailure("…")`.
  std::string debug_string() const;

 private:
  EncryptedKvError(Kind kind, std::string detail, std::string text);
  Kind kind_;
  std::string detail_;
};

class EncryptedKv {
 public:
  // Binds a fresh database (no table, or no verifier row) to `secret`; opens a bound one only
  // under the secret it was created with (kWrongPassphrase otherwise, nothing written).
  static std::shared_ptr<EncryptedKv> open(store::sqlite::Connection connection, ByteView secret);
  // A private ":memory:" database, for state that must not outlive the process.
  static std::shared_ptr<EncryptedKv> open_in_memory(ByteView secret);

  ~EncryptedKv();
  EncryptedKv(const EncryptedKv&) = delete;
  EncryptedKv& operator=(const EncryptedKv&) = delete;

  // Namespaces must be non-empty and not the reserved "__verifier__" (kInvalidArgument,
  // checked before any statement runs).
  std::optional<Bytes> get(ByteView ns, ByteView key) const;
  // Every write seals under new nonces, also when it replaces a record.
  void put(ByteView ns, ByteView key, ByteView value);
  // Deleting an absent record succeeds.
  void remove(ByteView ns, ByteView key);
  // The (key, value) records of `ns` whose key begins with `prefix`, in no promised order. The
  // first record that does not open fails the whole call.
  std::vector<std::pair<Bytes, Bytes>> list(ByteView ns, ByteView prefix) const;

  struct Shared;

 private:
  EncryptedKv(std::shared_ptr<Shared> shared, const std::array<std::uint8_t, 32>& root,
              const std::array<std::uint8_t, 32>& blind);
  Bytes blind_of(ByteView message) const;
  std::array<std::uint8_t, 32> value_key(ByteView ns) const;

  std::shared_ptr<Shared> shared_;
  std::array<std::uint8_t, 32> root_key_{};
  std::array<std::uint8_t, 32> blind_key_{};
};

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A store file opened as the at-rest opener opens it: read-write, created when missing, with a
// busy wait and write-ahead logging so that several processes may write it (kBackend on failure).
store::sqlite::Connection open_kv_file(const std::string& path);

// The store secret of a software content master: its base64 (standard alphabet, canonical
// padding) must decode to 32 bytes, which the named-key derivation turns into the secret.
std::array<std::uint8_t, 32> derive_software_root_key(const std::optional<std::string>& master_key_b64);

// ---- the at-rest opener of the MLS state store ------------------------------------------------

inline constexpr std::string_view kMlsStateContext = "mls-state-at-rest-v1";

// The hardware-rooted key of a context with the key store's description of it.
struct HardwareRootedKey {
  std::array<std::uint8_t, 32> key{};
  std::string description;
};
// Why no hardware-rooted key could be had: the host has no hardware-backed storage, or a seed
// exists but cannot be used; `reason` is the key store's own text.
struct HardwareKeyUnreachable {
  bool no_storage = false;
  std::string reason;
};
// Returns the key, or throws HardwareKeyUnreachable. Never mints a seed.
using HardwareKeySource = std::function<HardwareRootedKey(std::string_view context)>;

struct MlsStateKvRequest {
  std::string path;
  std::string key_kind;  // "hardware" or "software", from the content master row
  std::string content_master_row;
  std::optional<std::string> master_key_b64;
  ~MlsStateKvRequest();
};

struct MlsStateKvOpened {
  std::shared_ptr<EncryptedKv> kv;
  std::string custody;
  bool software_rooted = false;
};

// Blocking: run it off the runtime's workers. Never creates or replaces a content master or a
// seed; when the configured root does not open the store it fails, apart from one retry of a
// software row's store under the hardware key (a store an older release keyed that way).
MlsStateKvOpened open_mls_state_kv(const MlsStateKvRequest& request, const HardwareKeySource& hardware);

}  // namespace fenra::engine::kv
