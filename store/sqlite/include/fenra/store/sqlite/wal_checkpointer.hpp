#pragma once

// The write-ahead log's checkpoints of a file store, off the writer's commit.
//
// SQLite's own autocheckpoint runs the checkpoint inside the commit that pushed the log past
// its threshold, on the committing connection: a trace batch whose rows carry kilobytes of
// envelopes passes 1000 pages nearly every time, so the writer spent most of its commit copying
// pages into the main file while every other write waited on its mutex. Here the writer's wal
// hook (which replaces the autocheckpoint on that connection) only signals, and a thread of the
// store's own, on its own read-write connection, runs the PASSIVE checkpoint: it copies what no
// reader still needs and never blocks the writer or a reader.
//
// The log stays bounded: a checkpoint is asked for at every commit that leaves the log at or
// past the threshold, and the log restarts from its beginning at the writer's next transaction
// once a checkpoint has copied all of it. Should the checkpointer not keep up (a writer that
// never pauses), a commit that leaves the log at four times the threshold checkpoints inline,
// as SQLite's autocheckpoint would have at the threshold.
//
// Threads: the hook runs on whichever thread holds the writer (under its mutex); the checkpoint
// connection is used only by the checkpointer's thread. The hook only tries the mutex it shares
// with the thread, never waits on it: a process forked while the thread held it keeps it locked
// for good, and its commits then rely on the inline checkpoint alone. The checkpointer is owned by the
// SqliteBackend: stop() (or the destructor) puts SQLite's autocheckpoint back on the writer,
// under the writer's mutex, then wakes, joins the thread and closes its connection. The store's
// last connection to close then checkpoints and removes the log, as SQLite does for any store.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

class Writer;

class WalCheckpointer {
 public:
  // The log size, in pages, at which a checkpoint is asked for (PRAGMA wal_autocheckpoint of
  // the writer's pragma batch) and the size at which the writer's commit checkpoints itself.
  static constexpr int kThresholdPages = 1000;
  static constexpr int kInlinePages = 4 * kThresholdPages;

  // Opens the checkpoint connection on `path` (a file database already in WAL mode, its
  // migrations done), starts the thread and installs the hook on the writer, under its mutex.
  // Throws SqliteError when the connection cannot be opened; nothing is left running then.
  static std::unique_ptr<WalCheckpointer> start(const std::string& path,
                                                std::shared_ptr<Writer> writer);

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  // Idempotent. After it the writer checkpoints by SQLite's autocheckpoint again.
  void stop() noexcept;

  // Checkpoints run to their end since the start (observation for tests and benches).
  std::uint64_t completed() const;

 private:
  // Tests take the mutex the hook and the thread share, to hold it across a fork.
  friend class WalCheckpointerTestAccess;
  std::mutex& shared_mutex() const;

  struct Shared;
  WalCheckpointer(std::shared_ptr<Shared> shared, std::shared_ptr<Writer> writer);
  static int on_commit(void* arg, sqlite3* db, const char* schema, int pages) noexcept;
  static void run(Shared& shared) noexcept;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Writer> writer_;
  std::thread thread_;
  bool stopped_ = false;
};

// Whether a store on `path` keeps its data in a file that other connections can open, and so
// has a write-ahead log a checkpointer can serve: not "" (a private temporary database), not
// ":memory:", not a "file:" URI with "mode=memory".
bool has_shared_file(std::string_view path);

}  // namespace fenra::store::sqlite
