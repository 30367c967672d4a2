/*
 * Gives the benchmarks a process-wide SQLite store that is filled on first use. The first call to
 * KeyStore::get() creates the file, opens the backend and inserts the rows through the writer
 * task; later calls return the same object. Callers reach the data through the backend or through
 * the file's path, and kProbe takes an id of the form key_id builds. The destructor closes its
 * hold on the backend and removes the file at process exit.
 */
#pragma once

// The key store the key-lookup benchmarks share: one SQLite file seeded once per run with
// kKeys self-signed key rows of realistic sizes (an ML-DSA-65 public key, both signatures),
// read by kReaders threads.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::bench {

namespace sqlite = fenra::store::sqlite;

constexpr int kKeys = 20000;
constexpr int kReaders = 8;

// The modulo lets a caller pass a running counter and still hit a seeded row: 20000 gives
// "node-0", the same as 0. Ids are therefore distinct only for i below kKeys, which is the range
// the seeding uses.
inline std::string key_id(std::uint64_t i) { return "node-" + std::to_string(i % kKeys); }

// Distinct serve positions one microsecond apart, as the store's writers stamp them.
inline std::string admitted_at(int i) {
  // Pads to six digits, so 42 becomes "000042" and text order equals numeric order. i must stay
  // within 0 to 999999: a seventh digit would make the unsigned pad count wrap around.
  std::string micros = std::to_string(i);
  micros.insert(0, 6 - micros.size(), '0');
  return "2026-01-02T03:04:05." + micros + "+00:00";
}

constexpr const char* kProbe =
    "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, roles, attestation_evidence, consent_role, "
    "additional_scrubs FROM federation_keys WHERE key_id = ?1";

// One file store, seeded once for the whole run with kKeys self-signed key rows.
class KeyStore {
 public:
  // Initialization of a local static is thread-safe, so reader threads that race to the first call
  // wait until seeding is done.
  static KeyStore& get() {
    static KeyStore store;
    return store;
  }
  ~KeyStore() {
    // The backend goes first so that its files are no longer in use when they are removed. This
    // drops only the store's own reference: a copy taken from shared() keeps the backend alive.
    // The error code overload keeps a missing -wal or -shm file from throwing in a destructor.
    backend_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }
  sqlite::SqliteBackend& backend() { return *backend_; }
  const std::shared_ptr<sqlite::SqliteBackend>& shared() const { return backend_; }
  const std::string& path() const { return path_; }

 private:
  KeyStore()
      : path_((std::filesystem::temp_directory_path() /
               ("fenra-bench-keys-" + std::to_string(::getpid()) + ".db"))
                  .string()) {
    // Clears a file left by an earlier process with the same id, whose rows would collide with the
    // ones inserted below.
    std::filesystem::remove(path_);
    ::setenv("FENRA_PERSIST_SQLITE_READERS", std::to_string(kReaders).c_str(), 1);
    fenra::base::log::Capture quiet;
    backend_ = sqlite::open("sqlite:///" + path_, false);
    backend_->run_writer_task([](sqlite::Connection& db) {
      // One transaction spans all the rows; without it SQLite would commit each insert separately.
      sqlite::Transaction tx(db);
      // ?1 fills both key_id and scrub_key_id, which is what makes each row name itself as its
      // signer.
      sqlite::Statement insert = db.prepare(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
          "algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
          "scrub_timestamp, persist_row_hash, roles, admitted_at) VALUES (?1, ?2, ?3, 'hybrid', "
          "'node', ?4, '2026-01-02T03:04:05+00:00', ?5, ?6, ?7, ?8, ?1, "
          "'2026-01-02T03:04:05+00:00', ?9, '[\"verify\"]', ?10)");
      const std::vector<std::uint8_t> hash(32, 0xab);
      for (int i = 0; i < kKeys; ++i) {
        const std::string id = key_id(i);
        insert.bind(1, id)
            .bind(2, "MCowBQYDK2VwAyEAq83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEg==")
            .bind(3, std::string(2604, 'M'))  // an ML-DSA-65 public key is 1952 bytes
            .bind(4, "ref-" + id)
            .bind(5, R"({"identity_type":"node","key_id":")" + id + R"(","roles":["verify"]})")
            .bind_blob(6, hash)
            .bind(7, std::string(88, 'S'))
            .bind(8, std::string(4412, 'P'))
            .bind(9, std::string(64, 'h'))
            .bind(10, admitted_at(i));
        insert.run();
        // SQLite refuses new bindings on a statement that has run until it is reset.
        insert.reset();
      }
      tx.commit();
    });
  }

  std::string path_;
  std::shared_ptr<sqlite::SqliteBackend> backend_;
};

}  // namespace fenra::bench
