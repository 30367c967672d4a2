// The background eviction loop and its place in the engine's life: its cadence (never faster
// than once a second), its log lines, a stop given while a sweep runs, a runtime that ends with
// a sweep in progress, the loop the engine starts at open (only over a finite budget), the
// restarts of the budget door, close with sweeps running (no thread left after teardown), and a
// sweeping process killed outright, whose store the next sweep completes.

#include "fenra/engine/eviction_sweeper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/engine_data_dir_fixture.hpp"
#include "engine/tests/test_signers.hpp"
#include "eviction/store_of.hpp"
#include "eviction/eviction_sweep.hpp"
#include "eviction/sweeper_loop.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kShutdown = "fenra-persist v3.4.0 sweeper: shutdown signal received";

// Waits up to `limit` for `done`, polling.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count_of(const base::log::Capture& log, std::string_view message) {
  std::size_t n = 0;
  for (const base::log::Event& e : log.events()) n += e.message == message ? 1 : 0;
  return n;
}

EvictionSweeperConfig bounded(std::chrono::nanoseconds interval) {
  EvictionSweeperConfig config;
  config.budget_bytes = 1000;
  config.interval = interval;
  return config;
}

// A sweep that records when it ran and answers what it is told.
struct ScriptedSweep {
  std::mutex mutex;  // guards starts, reports
  std::vector<Clock::time_point> starts;
  std::vector<std::optional<SweepReport>> reports;  // none: throw

  eviction::SweepOnce fn() {
    return [this] {
      std::lock_guard lock(mutex);
      const std::size_t n = starts.size();
      starts.push_back(Clock::now());
      if (n < reports.size() && !reports[n]) throw base::Error("backend: disk full");
      return n < reports.size() ? *reports[n] : SweepReport{};
    };
  }
  std::size_t runs() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
};

TEST(EvictionSweeperLoop, NoLoopOverAnUnboundedBudgetOrNoConfiguration) {
  Runtime runtime(RuntimeOptions{2});
  ScriptedSweep sweep;
  EXPECT_FALSE(eviction::start_eviction_sweeper(runtime, std::nullopt, sweep.fn()));
  EvictionSweeperConfig unbounded;
  EXPECT_FALSE(eviction::start_eviction_sweeper(runtime, unbounded, sweep.fn()));
}

TEST(EvictionSweeperLoop, ShortIntervalsTickOncePerSecondAndCyclesLogWhatChanged) {
  base::log::Capture log;
  Runtime runtime(RuntimeOptions{2});
  ScriptedSweep sweep;
  sweep.reports = {SweepReport{500, 700, 2, 1, 1},  // usage grew meanwhile: 0 freed, not wrapped
                   SweepReport{300, 300, 0, 0, 0},  // nothing changed: no line
                   std::nullopt};                   // a failure: logged, the loop goes on
  const Clock::time_point started = Clock::now();
  auto loop = eviction::start_eviction_sweeper(runtime, bounded(250ms), sweep.fn());
  ASSERT_TRUE(loop);
  ASSERT_TRUE(eventually([&] { return sweep.runs() >= 4; }, 8s));
  loop->shutdown();
  ASSERT_TRUE(eventually([&] { return loop->finished(); }));
  {
    std::lock_guard lock(sweep.mutex);
    // The first sweep one interval (raised to a second) after the start, each next one a
    // second after the previous one ended.
    EXPECT_GE(sweep.starts[0] - started, 990ms);
    for (std::size_t i = 1; i < sweep.starts.size(); ++i) {
      EXPECT_GE(sweep.starts[i] - sweep.starts[i - 1], 990ms);
    }
  }
  std::vector<base::log::Event> cycles;
  std::vector<base::log::Event> failures;
  for (const base::log::Event& e : log.events()) {
    EXPECT_EQ(e.target, "fenra_persist::engine");
    if (e.message == "fenra-persist v3.4.0 sweeper cycle") cycles.push_back(e);
    if (e.message == "fenra-persist v3.4.0 sweeper cycle failed") failures.push_back(e);
  }
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0].level, base::log::Level::kInfo);
  EXPECT_EQ(cycles[0].fields, (std::vector<base::log::EventField>{{"rows_evicted", "2"},
                                                                  {"bytes_freed", "0"},
                                                                  {"withdraws_emitted", "1"},
                                                                  {"withdraws_failed", "1"}}));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, base::log::Level::kWarn);
  EXPECT_EQ(failures[0].fields,
            (std::vector<base::log::EventField>{{"error", "backend: disk full"}}));
  EXPECT_EQ(count_of(log, kShutdown), 1u);
}

// A sweep that blocks until released.
struct GatedSweep {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};

  eviction::SweepOnce fn() {
    return [this] {
      ++runs;
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      finished = true;
      return SweepReport{};
    };
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(EvictionSweeperLoop, AStopDuringASweepEndsTheLoopAtItsNextWaitWithoutAnotherSweep) {
  base::log::Capture log;
  Runtime runtime(RuntimeOptions{2});
  GatedSweep sweep;
  auto loop = eviction::start_eviction_sweeper(runtime, bounded(0s), sweep.fn());
  ASSERT_TRUE(loop);
  sweep.wait_entered();
  loop->shutdown();  // never waits for the sweep
  EXPECT_FALSE(loop->finished());
  sweep.release();
  ASSERT_TRUE(eventually([&] { return loop->finished(); }));
  std::this_thread::sleep_for(1200ms);  // a second sweep would have started by now
  EXPECT_EQ(sweep.runs, 1);
  EXPECT_EQ(count_of(log, kShutdown), 1u);
}

TEST(EvictionSweeperLoop, TheRuntimeEndingMidSweepJoinsTheSweep) {
  GatedSweep sweep;
  std::optional<Runtime> runtime(std::in_place, RuntimeOptions{2});
  auto loop = eviction::start_eviction_sweeper(*runtime, bounded(0s), sweep.fn());
  ASSERT_TRUE(loop);
  sweep.wait_entered();
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    sweep.release();
  });
  runtime.reset();  // returns only once the sweep has run to its end
  EXPECT_TRUE(sweep.finished);
  releaser.join();
  // Dropped with its runtime, the loop took no stop signal; the handle outlives the runtime,
  // and a stop given now or its own end touches nothing of the runtime's.
  EXPECT_FALSE(loop->finished());
  loop->shutdown();
  EXPECT_FALSE(loop->finished());
  loop.reset();
}

// ---- the engine's sweeper ----------------------------------------------------------------------

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

class EngineSweeper : public EngineDataDirTest {
 protected:
  EngineSweeper() : EngineDataDirTest("engine_sweeper_") {}

  EngineConfig config() const {
    EngineConfig c = identity_config("sqlite:///" + (dir_ / "node.db").string(), true);
    c.pqc_sweep_on_init = false;
    return c;
  }

  // Writes `count` plaintext blobs of `size` bytes into the engine's store.
  static void hold(const EngineHandle& engine, int count, std::size_t size, char tag = 'a') {
    store::sqlite::SqliteBlobStorage blobs(store::sqlite::backend_of(engine.parts().backend));
    for (int i = 0; i < count; ++i) {
      federation::BlobBytes bytes(size, static_cast<std::uint8_t>(tag));
      bytes[0] = static_cast<std::uint8_t>(i);
      blobs.store_blob_local(crypto::sha256(bytes), federation::blob_body::Inline{bytes},
                             std::nullopt, "federation", federation::CryptoTier::Plaintext,
                             std::nullopt);
    }
  }
};

TEST_F(EngineSweeper, OpenStartsALoopOnlyOverAFiniteBudget) {
  struct Case {
    std::string name;
    std::optional<std::string> mode;
    std::optional<std::string> bytes;
    bool enabled;
    std::size_t loops;
  };
  const std::vector<Case> cases = {
      {"no mode, no byte limit", {}, {}, true, 0},
      {"server mode", "server", "1 MB", true, 0},
      {"cache mode", "cache", {}, true, 1},
      {"a byte limit alone", {}, "1 MB", true, 1},
      {"cache mode with the sweeper disabled", "cache", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture log;
    EngineConfig cfg = config();
    cfg.cache_mode = c.mode;
    cfg.max_cache_bytes = c.bytes;
    cfg.replication_sweeper_enabled = c.enabled;
    {
      EngineHandle engine = EngineHandle::open(cfg);
      // A second construction on the live engine starts no second loop.
      EngineHandle again = EngineHandle::open(cfg);
      // The stop of an unbounded budget reaches a running loop while the runtime lives (at
      // close, the runtime's end may drop the loop's last wait before it logs).
      set_storage_budget_bytes(again, kUnboundedStorageBudget);
      EXPECT_TRUE(eventually([&] { return count_of(log, kShutdown) == c.loops; }, 3s));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(count_of(log, kShutdown), c.loops);
      EXPECT_EQ(engine.close_blocking(10s, false), CloseResult::kDeferred);
    }
    ASSERT_TRUE(wait_for_teardowns(10s));
  }
}

TEST_F(EngineSweeper, EveryBudgetChangeEndsTheRunningLoopAndAFiniteOneStartsANewOne) {
  base::log::Capture log;
  EngineConfig cfg = config();
  cfg.cache_mode = "cache";
  EngineHandle engine = EngineHandle::open(cfg);
  const auto shutdowns = [&] { return count_of(log, kShutdown); };

  set_storage_budget_bytes(engine, kUnboundedStorageBudget);  // ends the open's loop
  ASSERT_TRUE(eventually([&] { return shutdowns() == 1; }));
  set_storage_budget_bytes(engine, kUnboundedStorageBudget);  // none runs: nothing to end
  set_storage_budget_bytes(engine, 1000000);
  set_storage_budget_bytes(engine, 2000000);  // ends the 1000000 loop
  ASSERT_TRUE(eventually([&] { return shutdowns() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shutdowns(), 2u);
  {
    std::shared_lock lock(engine.parts().replication->mutex);
    EXPECT_EQ(engine.parts().replication->config.storage_budget_bytes, 2000000u);
    EXPECT_EQ(engine.parts().replication->config.steady_state_utilization, 0.92);
  }
  // Close gives the one loop left its stop signal and drains.
  EXPECT_EQ(engine.close_blocking(10s, false), CloseResult::kDrained);
  EXPECT_LE(shutdowns(), 3u);

  // A closed engine refuses the door.
  EXPECT_THROW(set_storage_budget_bytes(engine, 5), EngineError);
}

TEST_F(EngineSweeper, TheDoorsSweepTheEnginesStoreWithItsCurrentBudget) {
  EngineConfig cfg = config();
  EngineHandle engine = EngineHandle::open(cfg);  // no mode: unbounded
  hold(engine, 10, 1000);
  EXPECT_EQ(cache_usage_bytes(engine), 10000u);
  EXPECT_EQ(sweep_evictions_once(engine), SweepReport{});
  set_storage_budget_bytes(engine, 8000);  // watermark 7360: three must go
  EXPECT_EQ(sweep_evictions_once(engine), (SweepReport{10000, 7000, 3, 0, 0}));
  EXPECT_EQ(cache_usage_bytes(engine), 7000u);
  EXPECT_FALSE(get_installed_storage_budget_json(engine, "owner-1"));
  set_storage_budget_bytes(engine, kUnboundedStorageBudget);
}

TEST_F(EngineSweeper, ClosingWhileTheLoopSweepsLeavesNoThreadAndANewEngineOpensAfter) {
  // A thread checker may start a thread of its own, for the rest of the process, with the first
  // thread the process starts: one started here first puts it in the count before.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  base::log::Capture log;
  EngineConfig cfg = config();
  cfg.cache_mode = "proxy";
  cfg.cache_ttl_seconds = 0;  // a sweep every second
  {
    EngineHandle engine = EngineHandle::open(cfg);
    hold(engine, 200, 4000);
    set_storage_budget_bytes(engine, 1000);  // every pass has work until the store is empty
    ASSERT_TRUE(
        eventually([&] { return count_of(log, "fenra-persist v3.4.0 sweeper cycle") >= 1; }, 5s));
    // Keep the loop busy: more blobs for its next pass, then close while it may be sweeping.
    hold(engine, 200, 4000, 'b');
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(engine.close_blocking(10s, false), CloseResult::kDrained);
  }
  ASSERT_TRUE(wait_for_teardowns(10s));
  // The open's loop, ended by the budget change, logs its end; the one close stopped logs it
  // too unless the runtime ended first (close came mid-sweep and the teardown dropped its
  // next wait).
  const std::size_t ended = count_of(log, kShutdown);
  EXPECT_TRUE(ended == 1 || ended == 2) << ended;
  // The runtime's workers and pool threads are joined; the teardown thread ends right after.
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }, 5s))
      << thread_count() << " threads, " << before << " before";

  // The store stays sound for the next engine, which sweeps it down.
  cfg.cache_mode.reset();
  cfg.cache_ttl_seconds.reset();
  EngineHandle next = EngineHandle::open(cfg);
  set_storage_budget_bytes(next, 1000);
  const SweepReport report = sweep_evictions_once(next);
  EXPECT_LE(report.bytes_after, 920u);
  EXPECT_EQ(cache_usage_bytes(next), report.bytes_after);
}

// A child process sweeps a SQLite file through a store that reports after its first delete and
// then stalls; it is killed there. The parent's next open and sweep complete, and every row left
// is whole: its stamp present, its bytes hashing to its address.
TEST_F(EngineSweeper, ASweepKilledMidwayLeavesAStoreTheNextSweepCompletes) {
  const std::string path = (dir_ / "killed.db").string();
  {
    base::log::Capture quiet;
    auto backend = store::sqlite::open_backend("sqlite:///" + path);
    store::sqlite::SqliteBlobStorage blobs(backend);
    for (int i = 0; i < 50; ++i) {
      federation::BlobBytes bytes(2000, static_cast<std::uint8_t>(i));
      blobs.store_blob_local(crypto::sha256(bytes), federation::blob_body::Inline{bytes},
                             std::nullopt, "federation", federation::CryptoTier::Plaintext,
                             std::nullopt);
    }
  }
  const test::Identity node = test::make_identity("killed", 31);
  EvictionSweeperConfig config;
  config.budget_bytes = 0;

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Stalls in its second delete, after reporting the first.
    class Stalling final : public eviction::EvictionStore {
     public:
      Stalling(std::shared_ptr<const EvictionStore> inner, int fd)
          : inner_(std::move(inner)), fd_(fd) {}
      std::uint64_t federation_blob_bytes() const override {
        return inner_->federation_blob_bytes();
      }
      std::vector<eviction::SweepCandidate> sweep_candidates(std::int64_t l,
                                                             double h) const override {
        return inner_->sweep_candidates(l, h);
      }
      std::uint64_t pinned_blob_bytes(const std::vector<std::string>& m) const override {
        return inner_->pinned_blob_bytes(m);
      }
      std::vector<eviction::InstalledBudget> list_installed_storage_budgets() const override {
        return inner_->list_installed_storage_budgets();
      }
      std::optional<eviction::InstalledBudget> get_installed_storage_budget(
          std::string_view n) const override {
        return inner_->get_installed_storage_budget(n);
      }
      std::vector<eviction::BlobAddress> blobs_authored_by(std::string_view a) const override {
        return inner_->blobs_authored_by(a);
      }
      bool delete_blob(const eviction::BlobAddress& sha) const override {
        if (deletes_++ == 1) {
          (void)!::write(fd_, "d", 1);
          ::pause();
        }
        return inner_->delete_blob(sha);
      }

     private:
      std::shared_ptr<const EvictionStore> inner_;
      int fd_;
      mutable int deletes_ = 0;
    };
    base::log::Capture quiet;
    auto backend = store::sqlite::open_backend("sqlite:///" + path);
    EngineServices services;
    services.directory = store::sqlite::SqliteDirectory::create(backend);
    services.local_signer = node.local;
    services.classical_signer = node.classical;
    const auto store =
        std::make_shared<Stalling>(store::sqlite::make_eviction_store(backend), pipe_fds[1]);
    eviction::run_eviction_sweep(config, eviction::SweepParts{store, services});
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char got = 0;
  ASSERT_EQ(::read(pipe_fds[0], &got, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  base::log::Capture quiet;
  auto backend = store::sqlite::open_backend("sqlite:///" + path);
  const auto count = [&](const std::string& sql) {
    return backend->run_writer_task([&](store::sqlite::Connection& db) {
      store::sqlite::Statement s = db.prepare_uncached(sql);
      s.step();
      return s.column_int64(0);
    });
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_blobs"), 49);
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_blob_access"), 49);
  backend->run_writer_task([](store::sqlite::Connection& db) {
    store::sqlite::Statement rows =
        db.prepare_uncached("SELECT sha256, bytes_inline, size_bytes FROM federation_blobs");
    while (rows.step()) {
      const std::vector<std::uint8_t> address = rows.column_blob(0);
      const std::vector<std::uint8_t> bytes = rows.column_blob(1);
      const auto digest = crypto::sha256(bytes);
      EXPECT_EQ(address, std::vector<std::uint8_t>(digest.begin(), digest.end()));
      EXPECT_EQ(static_cast<std::size_t>(rows.column_int64(2)), bytes.size());
    }
  });
  EngineServices services;
  services.directory = store::sqlite::SqliteDirectory::create(backend);
  services.local_signer = node.local;
  services.classical_signer = node.classical;
  const SweepReport report = eviction::run_eviction_sweep(
      config, eviction::SweepParts{store::sqlite::make_eviction_store(backend), services});
  EXPECT_EQ(report, (SweepReport{49 * 2000, 0, 49, 0, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_blobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_blob_access"), 0);
}

}  // namespace
}  // namespace fenra::engine
