#pragma once

// A blob storage over a fresh migrated SQLite store, for the blob_storage_*_test files: in
// memory by default, or a file store in a temporary directory (with readers) where a test must
// look at the bytes on disk. Raw SQL helpers write rows whose writers belong to other areas
// (plain blob rows, DEK epochs) and read columns a test must see directly.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::store::sqlite::blob_test {

inline federation::BlobBytes bytes_of(std::string_view text) { return federation::BlobBytes(text.begin(), text.end()); }

inline federation::BlobHash sha_of(const federation::BlobBytes& bytes) { return crypto::sha256(bytes); }

// An at-rest envelope of `plaintext` under a fixed test key: magic, nonce, AES-GCM body.
inline federation::BlobBytes seal(std::string_view plaintext, std::uint8_t nonce_byte = 7) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(nonce_byte);
  federation::BlobBytes out = {'F', 'N', 'B', 'L', 'O', 'B', 0x01, 0x00};
  out.insert(out.end(), nonce.begin(), nonce.end());
  const federation::BlobBytes body = crypto::aes256_gcm_seal(key, nonce, bytes_of(plaintext));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class Store {
 public:
  // In memory: no readers, every read on the writer.
  Store() : Store(std::nullopt) {}
  explicit Store(std::optional<std::string> readers,
                 SqliteBlobStorage::Options options = SqliteBlobStorage::Options{}) {
    base::log::Capture quiet;  // the migration runner logs every script
    if (!readers) {
      backend_ = open("sqlite::memory:", true);
    } else {
      dir_ = test_support::make_temp_folder("fenra-blob-storage-");
      const char* old = std::getenv("FENRA_PERSIST_SQLITE_READERS");
      std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv("FENRA_PERSIST_SQLITE_READERS", readers->c_str(), 1);
      backend_ = open("sqlite:///" + (dir_ / "node.db").string(), false);
      saved ? ::setenv("FENRA_PERSIST_SQLITE_READERS", saved->c_str(), 1)
            : ::unsetenv("FENRA_PERSIST_SQLITE_READERS");
    }
    storage_ = std::make_unique<SqliteBlobStorage>(backend_, std::move(options));
  }
  ~Store() {
    storage_.reset();
    backend_.reset();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  SqliteBlobStorage& storage() { return *storage_; }
  SqliteBackend& backend() { return *backend_; }

  void exec(const std::string& sql) {
    backend_->run_writer_task([&](Connection& db) { db.execute_batch(sql); });
  }
  std::int64_t count(const std::string& sql) {
    return backend_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      s.step();
      return s.column_int64(0);
    });
  }
  std::optional<std::string> text(const std::string& sql) {
    return backend_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      if (!s.step()) return std::optional<std::string>();
      return s.column_optional_text(0);
    });
  }

  // A blob row as another area's writer would store it.
  void put_row(const federation::BlobHash& sha, std::string_view kind, std::optional<federation::BlobBytes> bytes,
               std::optional<std::string> external_ref, std::int64_t size,
               std::string_view tier = "plaintext", std::string_view cohort = "federation",
               std::optional<std::string> author = std::nullopt) {
    backend_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
          "size_bytes, cohort_scope, crypto_tier, author_key_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
          "?7, ?8)");
      s.bind_blob(1, sha).bind(2, kind);
      bytes ? s.bind_blob(3, *bytes) : s.bind(3, std::nullopt);
      s.bind(4, external_ref).bind(5, size).bind(6, cohort).bind(7, tier).bind(8, author);
      s.run();
    });
  }
  void put_inline(const federation::BlobBytes& bytes, std::string_view tier = "plaintext",
                  std::string_view cohort = "federation") {
    put_row(sha_of(bytes), "inline", bytes, std::nullopt, static_cast<std::int64_t>(bytes.size()),
            tier, cohort);
  }
  std::int64_t access_count(const federation::BlobHash& sha) {
    return backend_->run_writer_task([&](Connection& db) {
      Statement s =
          db.prepare_uncached("SELECT access_count FROM federation_blob_access WHERE sha256 = ?1");
      s.bind_blob(1, sha);
      return s.step() ? s.column_int64(0) : -1;
    });
  }

  // Every byte of the database's files (main file and write-ahead log) after a checkpoint.
  std::string disk_bytes() {
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<SqliteBackend> backend_;
  std::unique_ptr<SqliteBlobStorage> storage_;
};

// The refusal an operation throws, for matching its kind and text.
template <typename F>
federation::BlobError refusal_of(F&& fn) {
  try {
    fn();
  } catch (const federation::BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "no BlobError thrown";
  return federation::BlobError::backend("no error");
}

}  // namespace fenra::store::sqlite::blob_test
