#pragma once

// The database files of the SQLite benchmarks (the node's file store and a bare sqlite3 table
// beside it) and the fixed key seeds their signers use.

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::bench {

// A fresh path under the temporary directory: the stem, the process id and a counter.
inline std::string temp_db_path(const char* stem) {
  static int counter = 0;
  return (std::filesystem::temp_directory_path() /
          (std::string(stem) + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
           ".db"))
      .string();
}

// The database file with its WAL and shared-memory files.
inline void remove_db(const std::string& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> out{};
  out.fill(byte);
  return out;
}

// A migrated SQLite file store of the node under a fresh path; the files go with it.
class DirectoryFile {
 public:
  explicit DirectoryFile(const char* stem) : path_(temp_db_path(stem)) {
    remove_db(path_);
    base::log::Capture quiet;
    backend_ = store::sqlite::open("sqlite:///" + path_, false);
    directory_ = store::sqlite::SqliteDirectory::create(backend_);
  }
  ~DirectoryFile() {
    directory_.reset();
    backend_.reset();
    remove_db(path_);
  }
  DirectoryFile(const DirectoryFile&) = delete;
  DirectoryFile& operator=(const DirectoryFile&) = delete;
  const store::sqlite::SqliteDirectory& directory() const { return *directory_; }

 private:
  std::string path_;
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
  std::shared_ptr<store::sqlite::SqliteDirectory> directory_;
};

// A bare sqlite3 database under a fresh path with the store's WAL pragmas, `schema` run once
// and `statements` prepared (in that order); the files go with it.
class BareDb {
 public:
  BareDb(const char* stem, const std::string& schema, std::initializer_list<const char*> statements)
      : path_(temp_db_path(stem)) {
    remove_db(path_);
    sqlite3_open(path_.c_str(), &db_);
    sqlite3_exec(db_, ("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; " + schema).c_str(),
                 nullptr, nullptr, nullptr);
    for (const char* sql : statements) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
      statements_.push_back(statement);
    }
  }
  ~BareDb() {
    for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
    remove_db(path_);
  }
  BareDb(const BareDb&) = delete;
  BareDb& operator=(const BareDb&) = delete;
  sqlite3_stmt* statement(std::size_t i) const { return statements_[i]; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

}  // namespace fenra::bench
