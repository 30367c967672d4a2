// How store jobs reach a connection: the writer under its mutex, a borrowed reader, or the
// writer for reads when the store has no readers; under real threads.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/testing/scoped_env.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::store::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A migrated file store with `readers` readers in a fresh directory, plus a table of pairs:
// every write inserts two rows in one transaction, so a reader that ever sees an odd count has
// seen half a transaction.
class FileStore {
 public:
  explicit FileStore(const char* readers) {
    dir_ = test_support::make_temp_folder("fenra-conn-model-");
    {
      const test_support::ScopedEnv pool("FENRA_PERSIST_SQLITE_READERS", readers);
      base::log::Capture quiet;
      backend_ = open("sqlite:///" + (dir_ / "node.db").string(), false);
    }
    backend_->run_writer_task(
        [](Connection& c) { c.execute_batch("CREATE TABLE pairs(n INTEGER NOT NULL)"); });
  }
  ~FileStore() {
    backend_.reset();
    test_support::remove_temp_folder(dir_);
  }
  SqliteBackend& backend() { return *backend_; }

 private:
  fs::path dir_;
  std::shared_ptr<SqliteBackend> backend_;
};

std::shared_ptr<SqliteBackend> memory_store() {
  base::log::Capture quiet;
  auto backend = open("sqlite::memory:", true);
  backend->run_writer_task(
      [](Connection& c) { c.execute_batch("CREATE TABLE pairs(n INTEGER NOT NULL)"); });
  return backend;
}

void write_pair(SqliteBackend& backend, std::int64_t n) {
  backend.run_writer_task([&](Connection& c) {
    Transaction tx(c);
    c.prepare("INSERT INTO pairs(n) VALUES (?1)").bind(1, n).run();
    c.prepare("INSERT INTO pairs(n) VALUES (?1)").bind(1, n).run();
    tx.commit();
  });
}

std::int64_t count_rows(Connection& c) {
  Statement s = c.prepare("SELECT count(*) FROM pairs");
  s.step();
  return s.column_int64(0);
}

// Many readers and writers at once: every write lands, no read sees half a transaction, and
// nothing deadlocks (the test would hang).
void hammer(SqliteBackend& backend) {
  constexpr int kWriters = 3;
  constexpr int kWritesEach = 60;
  constexpr int kReaders = 6;
  std::atomic<bool> writing{true};
  std::atomic<int> odd_counts{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writing.load()) {
        std::int64_t n = backend.run_reader_task(count_rows);
        if (n % 2 != 0) ++odd_counts;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWritesEach; ++i) write_pair(backend, w * 1000 + i);
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(odd_counts.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(backend.run_reader_task(count_rows), 2 * kWriters * kWritesEach);
  if (backend.readers()->total() > 0) {
    EXPECT_EQ(backend.readers()->idle(), backend.readers()->total());  // every reader back
  }
}

TEST(ConnectionModel, ReadersAndWritersTogetherLoseNothingAndSeeOnlyWholeTransactions) {
  FileStore store("4");
  ASSERT_EQ(store.backend().readers()->total(), 4u);
  hammer(store.backend());
}

TEST(ConnectionModel, StoreWithoutReadersSerialisesEverythingOnTheWriter) {
  auto memory = memory_store();
  ASSERT_EQ(memory->readers()->total(), 0u);
  hammer(*memory);

  FileStore none("0");
  ASSERT_EQ(none.backend().readers()->total(), 0u);
  // A read runs on the very connection the writes use, so it sees the write just made.
  sqlite3* writer = none.backend().run_writer_task([](Connection& c) { return c.handle(); });
  write_pair(none.backend(), 7);
  EXPECT_EQ(none.backend().run_reader_task([&](Connection& c) {
    EXPECT_EQ(c.handle(), writer);
    return count_rows(c);
  }),
            2);
}

TEST(ConnectionModel, IdlePoolLendsTheReaderReturnedLast) {
  FileStore store("3");
  SqliteBackend& backend = store.backend();
  auto handle_of = [](Connection& c) { return c.handle(); };
  sqlite3* first = backend.run_reader_task(handle_of);
  EXPECT_EQ(backend.run_reader_task(handle_of), first);

  // Return three readers in a known order; they come back out in the reverse order.
  std::vector<sqlite3*> returned;
  {
    auto a = backend.readers()->acquire();
    auto b = backend.readers()->acquire();
    auto c = backend.readers()->acquire();
    returned = {a->handle(), b->handle(), c->handle()};
    EXPECT_EQ(std::set<sqlite3*>(returned.begin(), returned.end()).size(), 3u);
    EXPECT_EQ(backend.readers()->idle(), 0u);
  }  // destroyed c, b, a: a is on top
  EXPECT_EQ(backend.run_reader_task(handle_of), returned[0]);
}

TEST(ConnectionModel, ReadWaitsForAReaderAndNeverFallsBackToTheWriter) {
  FileStore store("2");
  SqliteBackend& backend = store.backend();
  sqlite3* writer = backend.run_writer_task([](Connection& c) { return c.handle(); });
  std::optional<ReadPool::Lease> a(backend.readers()->acquire());
  std::optional<ReadPool::Lease> b(backend.readers()->acquire());
  sqlite3* released = (*b)->handle();

  std::promise<sqlite3*> served;
  std::thread reader(
      [&] { served.set_value(backend.run_reader_task([](Connection& c) { return c.handle(); })); });
  std::future<sqlite3*> result = served.get_future();
  // The writer is free the whole time, yet the read does not take it.
  EXPECT_EQ(result.wait_for(150ms), std::future_status::timeout);
  b.reset();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  sqlite3* got = result.get();
  EXPECT_EQ(got, released);
  EXPECT_NE(got, writer);
  reader.join();
  a.reset();
  EXPECT_EQ(backend.readers()->idle(), 2u);
}

TEST(ConnectionModel, FailingJobsLeaveTheWriterUnlockedAndReadersInThePool) {
  FileStore store("2");
  SqliteBackend& backend = store.backend();
  // A failure of any kind, SQLite's or the job's own, on either kind of connection.
  EXPECT_THROW(backend.run_writer_task([](Connection& c) { c.execute_batch("NOT SQL"); }),
               SqliteError);
  EXPECT_THROW(backend.run_writer_task([](Connection&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_THROW(backend.run_reader_task([](Connection& c) { c.execute_batch("NOT SQL"); }),
               SqliteError);
  EXPECT_THROW(backend.run_reader_task([](Connection&) -> int { throw std::runtime_error("y"); }),
               std::runtime_error);
  EXPECT_EQ(backend.readers()->idle(), 2u);
  // A write transaction that failed half-way left nothing behind and the writer usable.
  EXPECT_THROW(backend.run_writer_task([](Connection& c) {
    Transaction tx(c);
    c.execute_batch("INSERT INTO pairs(n) VALUES (1)");
    c.execute_batch("INSERT INTO pairs(n) VALUES (NULL)");  // NOT NULL
    tx.commit();
  }),
               SqliteError);
  write_pair(backend, 2);
  EXPECT_EQ(backend.run_reader_task(count_rows), 2);
}

TEST(ConnectionModel, OperationsWordSqliteFailuresWithTheirPrefix) {
  auto memory = memory_store();
  FileStore file("1");
  for (SqliteBackend* backend : {memory.get(), &file.backend()}) {
    SCOPED_TRACE(backend->readers()->total());
    try {
      backend->read_operation("lookup_keys_for_identity: ", [](Connection& c) {
        return c.prepare("SELECT nope FROM pairs").step();
      });
      ADD_FAILURE() << "no error";
    } catch (const records::FederationError& e) {
      EXPECT_EQ(e.kind(), records::FederationError::Kind::Backend);
      EXPECT_STREQ(e.what(), "backend: lookup_keys_for_identity: no such column: nope");
    }
    try {
      backend->write_operation("delete_thing: ", [](Connection& c) {
        c.execute_batch("INSERT INTO pairs(n) VALUES (NULL)");
      });
      ADD_FAILURE() << "no error";
    } catch (const records::FederationError& e) {
      EXPECT_STREQ(e.what(), "backend: delete_thing: NOT NULL constraint failed: pairs.n");
    }
    // Anything else is not the operation's to word.
    EXPECT_THROW(
        backend->read_operation("x: ", [](Connection&) -> int { throw std::logic_error("fault"); }),
        std::logic_error);
    EXPECT_EQ(backend->write_operation("x: ", [](Connection& c) { return count_rows(c); }), 0);
  }
}

TEST(ConnectionModel, OnTheBlockingPoolAJobGivesWhatItGivesInline) {
  FileStore store("2");
  SqliteBackend& backend = store.backend();
  write_pair(backend, 5);
  const std::thread::id caller = std::this_thread::get_id();
  auto job = [&] {
    return backend.read_operation("count: ", [&](Connection& c) {
      return std::make_pair(count_rows(c), std::this_thread::get_id());
    });
  };
  auto [inline_count, inline_thread] = job();
  EXPECT_EQ(inline_thread, caller);
  engine::Runtime runtime(engine::RuntimeOptions{1, 4});
  auto [pool_count, pool_thread] = runtime.block_on(job);
  EXPECT_EQ(pool_count, inline_count);
  EXPECT_NE(pool_thread, caller);
  // A store failure comes back through the pool unchanged.
  try {
    runtime.block_on([&] {
      return backend.read_operation(
          "count: ", [](Connection& c) { return c.prepare("SELECT * FROM missing").step(); });
    });
    ADD_FAILURE() << "no error";
  } catch (const records::FederationError& e) {
    EXPECT_STREQ(e.what(), "backend: count: no such table: missing");
  }
}

TEST(ConnectionModel, AWriteHandedToThePoolCommitsEvenWhenNobodyWaitsForIt) {
  FileStore store("2");
  SqliteBackend& backend = store.backend();
  std::promise<void> started;
  std::promise<void> go_on;
  {
    engine::Runtime runtime(engine::RuntimeOptions{1, 2});
    runtime.spawn_blocking([&] {
      backend.run_writer_task([&](Connection& c) {
        Transaction tx(c);
        c.execute_batch("INSERT INTO pairs(n) VALUES (1)");
        started.set_value();
        go_on.get_future().wait();  // the caller has given up by now
        c.execute_batch("INSERT INTO pairs(n) VALUES (1)");
        tx.commit();
      });
    });
    started.get_future().wait();
    go_on.set_value();
  }  // the runtime ends; its pool finishes the job rather than abandoning it half-way
  EXPECT_EQ(backend.run_reader_task(count_rows), 2);
}

TEST(ConnectionModelDeathTest, BrokenPoolInvariantsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ReadPool empty(std::vector<Connection>{});
        empty.acquire();
      },
      "ReadPool::acquire on an empty pool");
  EXPECT_DEATH(
      {
        std::vector<Connection> one;
        one.push_back(Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        ReadPool pool(std::move(one));
        ReadPool::Lease lease = pool.acquire();
        ReadPool::Lease taken = std::move(lease);
        (void)lease->handle();
      },
      "reader present until drop");
}

}  // namespace
}  // namespace fenra::store::sqlite
