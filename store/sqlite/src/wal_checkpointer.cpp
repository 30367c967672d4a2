#include "fenra/store/sqlite/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::store::sqlite";

// How many times, a millisecond apart, a commit at the inline bound retries a checkpoint that
// the checkpointer's own keeps busy.
constexpr int kInlineAttempts = 1000;

}  // namespace

// What the hook and the thread share. The hook reaches it through SQLite's hook argument, a
// raw pointer: stop() removes the hook, under the writer's mutex, before this can be freed.
struct WalCheckpointer::Shared {
  explicit Shared(Connection c) : connection(std::move(c)) {}
  std::mutex mutex;               // guards pending, stopping, completed
  std::condition_variable wake;   // signalled when pending or stopping is set
  bool pending = false;           // a commit left the log at or past the threshold
  bool stopping = false;
  std::uint64_t completed = 0;
  Connection connection;          // the checkpoint connection: the thread's alone
};

bool has_shared_file(std::string_view path) {
  if (path.empty() || path == ":memory:") return false;
  return !(path.starts_with("file:") && path.find("mode=memory") != std::string_view::npos);
}

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(const std::string& path,
                                                        std::shared_ptr<Writer> writer) {
  // Read-write: a checkpoint writes pages into the main file. The file is already in WAL mode
  // (the writer's pragma batch made it so, and the mode is kept in the file), so this
  // connection needs none of the writer's settings: a PASSIVE checkpoint takes no lock it
  // would wait for, and the connection runs no statement.
  Connection connection = Connection::open(path, kWriterOpenFlags);
  // A connection reads the file's header, and so learns that it is in WAL mode, only at its
  // first statement; until then a checkpoint on it does nothing and reports no log at all.
  {
    Statement mode = connection.prepare("PRAGMA journal_mode");
    if (!mode.step() || mode.column_text(0) != "wal") {
      throw SqliteError(SqliteError::Kind::kConfig, SQLITE_ERROR,
                        "the checkpoint connection does not see the file in WAL mode");
    }
  }
  auto shared = std::make_shared<Shared>(std::move(connection));
  std::unique_ptr<WalCheckpointer> checkpointer(
      new WalCheckpointer(std::move(shared), std::move(writer)));
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(std::shared_ptr<Shared> shared, std::shared_ptr<Writer> writer)
    : shared_(std::move(shared)), writer_(std::move(writer)) {
  // The thread first: once the hook is in, every commit past the threshold wants it waiting.
  thread_ = std::thread([shared = shared_] { run(*shared); });
  Shared* arg = shared_.get();
  writer_->run([arg](Connection& c) { sqlite3_wal_hook(c.handle(), &on_commit, arg); });
}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  // A commit in flight on another thread holds the writer's mutex, so once this runs no hook
  // call can reach shared_ any more.
  writer_->run([](Connection& c) {
    sqlite3_wal_autocheckpoint(c.handle(), kThresholdPages);
  });
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t WalCheckpointer::completed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->completed;
}

std::mutex& WalCheckpointer::shared_mutex() const { return shared_->mutex; }

int WalCheckpointer::on_commit(void* arg, sqlite3* db, const char* schema, int pages) noexcept {
  if (pages < kThresholdPages) return SQLITE_OK;
  auto* shared = static_cast<Shared*>(arg);
  // Only a try: the hook must never wait on the checkpointer. A child forked while another
  // thread held the mutex inherits it locked with no owner left to release it, and a blocking
  // lock would hang its first commit past the threshold forever. A request missed here (the
  // thread holds the mutex only between its checkpoints, briefly) is asked again by the next
  // commit past the threshold, and the inline checkpoint below bounds the log meanwhile.
  std::unique_lock lock(shared->mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    shared->pending = true;
    lock.unlock();
    shared->wake.notify_one();
  }
  if (pages >= kInlinePages) {
    // The checkpointer has fallen behind (each of its checkpoints raced a commit and left the
    // newest frames, so the log never restarted): this commit checkpoints itself, as the
    // autocheckpoint would. The writer's mutex is held, so no frame is added meanwhile and the
    // checkpoint reaches the log's end unless a reader still needs a frame. While the
    // checkpointer holds the checkpoint lock the attempt is busy, and it waits for it, briefly.
    for (int attempt = 0; attempt < kInlineAttempts; ++attempt) {
      const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                               nullptr);
      if ((rc & 0xff) != SQLITE_BUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return SQLITE_OK;
}

void WalCheckpointer::run(Shared& shared) noexcept {
  try {
    std::unique_lock lock(shared.mutex);
    for (;;) {
      shared.wake.wait(lock, [&] { return shared.pending || shared.stopping; });
      if (shared.stopping) return;
      shared.pending = false;
      lock.unlock();
      int log_pages = -1;
      int copied = -1;
      const int rc = sqlite3_wal_checkpoint_v2(shared.connection.handle(), nullptr,
                                               SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied);
      const int primary = rc & 0xff;
      if (rc != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
        // The next commit past the threshold asks again; a failure that stays (a full disk)
        // leaves the log to grow to the inline bound, where the writer's own checkpoint
        // reports it the way SQLite's autocheckpoint does.
        base::log::warn(kLogTarget, "wal checkpoint failed",
                        {{"error", std::string_view(sqlite3_errmsg(shared.connection.handle()))},
                         {"code", rc}});
      }
      lock.lock();
      if (rc == SQLITE_OK) ++shared.completed;
    }
  } catch (const std::exception& e) {
    base::log::error(kLogTarget, "wal checkpointer stopped", {{"error", std::string_view(e.what())}});
  }
}

}  // namespace fenra::store::sqlite
