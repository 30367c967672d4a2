#pragma once

// The encrypted key-value store: small secret records in the `encrypted_kv` table the store's
// migrations make, so that a reader of the database learns neither the values nor the names they
// are stored under. Namespaces and keys are stored only as keyed blinds, values and the key bytes
// only sealed; one store secret is the root of every key. A verifier record written when the
// store is first bound proves at every later open that the secret is the store's: any other
// secret is refused before anything is written.
//
// Two sealing schemes share the table and this class, because files of both are kept:
//  - kPersist: root = HKDF-SHA3-256 of the secret, blinds HMAC-SHA3-256, records sealed with
//    XChaCha20-Poly1305 under a key derived per namespace;
//  - kMlsState: blind and seal keys HKDF-SHA256 of a 32-byte key, blinds prefixed HMAC-SHA256,
//    records sealed with ChaCha20-Poly1305 bound to their slot (the blinded names are the
//    associated data), so a record moved to another slot does not open.
//
// Ownership and threads: KvTable implementations serialise their own statements and may be
// called from any thread; EncryptedKv blinds, derives and seals on the calling thread before a
// statement is handed over and opens after it. Dropping an EncryptedKv wipes its key material.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::store::kv {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A failure of the table's database, carrying the database's own text.
class KvTableError : public base::Error {
 public:
  using base::Error::Error;
};

// One stored record: its slot's key blind and the two sealed parts.
struct SealedRecord {
  Bytes key_blind;
  Bytes nonce;
  Bytes value_ct;
  Bytes key_nonce;
  Bytes key_ct;
};

// The `encrypted_kv` rows of one database. Every failure is KvTableError.
class KvTable {
 public:
  virtual ~KvTable() = default;

  // The (nonce, value_ct) of a slot, when it holds a record.
  virtual std::optional<std::pair<Bytes, Bytes>> get(ByteView ns_blind,
                                                     ByteView key_blind) const = 0;
  // Writes the record; `replace` false fails on a held slot (the database's constraint text).
  virtual void put(ByteView ns_blind, const SealedRecord& record, bool replace) const = 0;
  // Removing an empty slot succeeds.
  virtual void remove(ByteView ns_blind, ByteView key_blind) const = 0;
  // Every record of the namespace, in the database's order.
  virtual std::vector<SealedRecord> list(ByteView ns_blind) const = 0;
  // Whether the table holds no record at all.
  virtual bool empty() const = 0;
};

// A kv file: an SQLite database at `path`, read-write, created when missing, with a busy wait and
// write-ahead logging so that several processes may write it; a database without the table is
// given the store's schema first. open_kv_memory: a private in-memory database, for state that
// must not outlive the process. KvTableError on failure. Defined by the SQLite store.
std::shared_ptr<const KvTable> open_kv_file(const std::string& path);
std::shared_ptr<const KvTable> open_kv_memory();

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

enum class Scheme : std::uint8_t { kPersist, kMlsState };

class EncryptedKv {
 public:
  // Binds a table without a verifier record to `secret`; opens a bound one only under the
  // secret it was bound with (kWrongPassphrase otherwise, nothing written). kMlsState blinds
  // the verifier's own slot under the key, so there a table that holds records but none in
  // this key's verifier slot is another key's (kWrongPassphrase); only an empty table is bound.
  // kMlsState takes a secret of exactly 32 bytes (kInvalidArgument otherwise).
  static std::shared_ptr<EncryptedKv> open(std::shared_ptr<const KvTable> table, ByteView secret,
                                           Scheme scheme = Scheme::kPersist);

  ~EncryptedKv();
  EncryptedKv(const EncryptedKv&) = delete;
  EncryptedKv& operator=(const EncryptedKv&) = delete;

  // Namespaces must be non-empty and not the reserved "__verifier__" (kInvalidArgument,
  // checked before any statement runs). A record that does not open is kAuthFailure; a
  // database failure kBackend.
  std::optional<Bytes> get(ByteView ns, ByteView key) const;
  // Every write seals under new nonces, also when it replaces a record.
  void put(ByteView ns, ByteView key, ByteView value) const;
  // Deleting an absent record succeeds.
  void remove(ByteView ns, ByteView key) const;
  // The (key, value) records of `ns` whose key begins with `prefix`, in no promised order. The
  // first record that does not open fails the whole call.
  std::vector<std::pair<Bytes, Bytes>> list(ByteView ns, ByteView prefix) const;

  class Sealer;

 private:
  EncryptedKv(std::shared_ptr<const KvTable> table, std::unique_ptr<const Sealer> sealer);

  std::shared_ptr<const KvTable> table_;
  std::unique_ptr<const Sealer> sealer_;
};

}  // namespace fenra::store::kv
