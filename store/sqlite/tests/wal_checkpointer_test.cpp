#include "fenra/store/sqlite/wal_checkpointer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenra/store/sqlite/backend.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::store::sqlite {

class WalCheckpointerTestAccess {
 public:
  static std::mutex& mutex(const WalCheckpointer& checkpointer) {
    return checkpointer.shared_mutex();
  }
};

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kPage = 4096;

using test_support::TempDir;

std::uintmax_t wal_size(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path + "-wal", ec);
  return ec ? 0 : size;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// One transaction of `rows` rows of a page each: about `rows` log pages per commit, as a trace
// batch's envelopes make.
void write_batch(SqliteBackend& backend, int batch, int rows) {
  backend.run_writer_task([&](Connection& c) {
    Transaction tx(c);
    Statement insert = c.prepare("INSERT INTO bulk(batch, body) VALUES (?1, ?2)");
    std::vector<std::uint8_t> body(kPage - 200);
    for (int i = 0; i < rows; ++i) {
      std::fill(body.begin(), body.end(), static_cast<std::uint8_t>(batch * 31 + i));
      insert.bind(1, batch).bind_blob(2, body).run();
      insert.reset();
    }
    tx.commit();
  });
}

std::shared_ptr<SqliteBackend> open_bulk(const std::string& path) {
  auto backend = open("sqlite:///" + path, false);
  backend->run_writer_task([](Connection& c) {
    c.execute_batch("CREATE TABLE IF NOT EXISTS bulk(batch INTEGER, body BLOB)");
  });
  return backend;
}

std::int64_t count_rows(Connection& c) {
  Statement count = c.prepare("SELECT count(*) FROM bulk");
  count.step();
  return count.column_int64(0);
}

TEST(WalCheckpointer, OnlyFileStoresGetOneAndItReplacesTheAutocheckpoint) {
  TempDir dir;
  auto file = open("sqlite:///" + dir.file("node.db"), false);
  ASSERT_NE(file->checkpointer(), nullptr);
  // The writer's pragma batch set 1000; the hook that took its place reads as no autocheckpoint.
  file->run_writer_task([](Connection& c) {
    Statement pragma = c.prepare("PRAGMA wal_autocheckpoint");
    pragma.step();
    EXPECT_EQ(pragma.column_int64(0), 0);
  });
  for (const char* dsn : {"sqlite::memory:", "sqlite:///"}) {
    SCOPED_TRACE(dsn);
    auto backend = open(dsn, std::string_view(dsn) == "sqlite::memory:");
    EXPECT_EQ(backend->checkpointer(), nullptr);
  }
  EXPECT_FALSE(has_shared_file("file:x?mode=memory&cache=shared"));
  EXPECT_TRUE(has_shared_file("file:/tmp/x.db"));
}

TEST(WalCheckpointer, LogStaysBoundedUnderSustainedBatches) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  auto backend = open_bulk(path);
  constexpr int kBatches = 120;
  constexpr int kRows = 150;
  // Batch after batch with no pause, so the checkpointer never finds the writer idle: the log
  // is bounded by the writer's own checkpoint at the inline bound.
  std::uintmax_t largest = 0;
  for (int b = 0; b < kBatches; ++b) {
    write_batch(*backend, b, kRows);
    largest = std::max(largest, wal_size(path));
  }
  EXPECT_GT(backend->checkpointer()->completed(), 0u);
  // ~18,000 pages were logged (~74 MB); the log's file never held much past the inline bound.
  const std::uintmax_t bound = (WalCheckpointer::kInlinePages + 2 * kRows) * (kPage + 24) + 32;
  EXPECT_LE(largest, bound) << "largest log " << largest;
  EXPECT_EQ(backend->run_reader_task([](Connection& c) { return count_rows(c); }),
            kBatches * kRows);
}

TEST(WalCheckpointer, ReadersKeepReadingWhileCheckpointsRun) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  auto backend = open_bulk(path);
  constexpr int kBatches = 60;
  constexpr int kRows = 150;

  // Every count a reader sees is a committed batch boundary and never goes back.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> faults{0};
  std::thread reader([&] {
    std::int64_t last = 0;
    while (!done.load()) {
      try {
        const std::int64_t n =
            backend->run_reader_task([](Connection& c) { return count_rows(c); });
        if (n < last || n % kRows != 0) faults.fetch_add(1);
        last = n;
        reads.fetch_add(1);
      } catch (const std::exception&) {
        faults.fetch_add(1);
      }
    }
  });
  for (int b = 0; b < kBatches; ++b) write_batch(*backend, b, kRows);
  // Reads go on until a checkpoint has completed beside them.
  test_support::eventually([&] { return backend->checkpointer()->completed() > 0; });
  done = true;
  reader.join();

  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(backend->checkpointer()->completed(), 0u);
  EXPECT_EQ(backend->run_reader_task([](Connection& c) { return count_rows(c); }),
            kBatches * kRows);
}

TEST(WalCheckpointer, CloseAfterHeavyWritesLosesNothingAndLeavesNoLog) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  constexpr int kBatches = 40;
  constexpr int kRows = 150;
  {
    auto backend = open_bulk(path);
    for (int b = 0; b < kBatches; ++b) write_batch(*backend, b, kRows);
  }
  // The last connection's close checkpointed the whole log into the main file and removed it.
  EXPECT_FALSE(fs::exists(path + "-wal"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*), count(DISTINCT batch), "
                               "sum(length(body)) FROM bulk",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), kBatches * kRows);
  EXPECT_EQ(sqlite3_column_int64(stmt, 1), kBatches);
  EXPECT_EQ(sqlite3_column_int64(stmt, 2),
            static_cast<std::int64_t>(kBatches) * kRows * (kPage - 200));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST(WalCheckpointer, RepeatedOpenAndCloseLeaksNoThread) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  open_bulk(path).reset();
  const std::size_t before = thread_count();
  for (int i = 0; i < 20; ++i) {
    auto backend = open_bulk(path);
    ASSERT_NE(backend->checkpointer(), nullptr);
    write_batch(*backend, i, 10);
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(WalCheckpointer, ChildForkedWhileTheMutexWasHeldStillCommitsPastTheBound) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  auto backend = open_bulk(path);
  write_batch(*backend, 0, 10);

  // Another thread holds the checkpointer's mutex at the fork, as its own thread does between
  // checkpoints: the child inherits it locked, with no thread left to release it.
  std::mutex& shared = WalCheckpointerTestAccess::mutex(*backend->checkpointer());
  std::mutex gate;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    std::lock_guard hold(shared);
    std::unique_lock lock(gate);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(gate);
    changed.wait(lock, [&] { return held; });
  }
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A hang here is the fault: the alarm ends the child, and the parent sees the signal.
    ::alarm(60);
    int code = 0;
    try {
      // Past the threshold, then past the inline bound in one commit.
      write_batch(*backend, 1, WalCheckpointer::kThresholdPages + 100);
      write_batch(*backend, 2, WalCheckpointer::kInlinePages + 100);
      const std::int64_t rows =
          backend->run_writer_task([](Connection& c) { return count_rows(c); });
      if (rows != 10 + WalCheckpointer::kThresholdPages + WalCheckpointer::kInlinePages + 200) {
        code = 2;
      }
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  {
    std::lock_guard lock(gate);
    release = true;
  }
  changed.notify_all();
  holder.join();
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's store goes on: its checkpointer is woken again once the mutex is free.
  write_batch(*backend, 3, WalCheckpointer::kThresholdPages + 100);
  test_support::eventually([&] { return backend->checkpointer()->completed() > 0; });
  EXPECT_GT(backend->checkpointer()->completed(), 0u);
}

}  // namespace
}  // namespace fenra::store::sqlite
