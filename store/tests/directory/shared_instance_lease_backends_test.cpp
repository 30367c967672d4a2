// The shared-instance lease on the three directory backends: a free name is acquired at
// version 1, a fresh lease is refused to everyone (its holder too), a stale one is taken over
// at the next version, and a holder that lost its tenure can neither refresh nor release its
// successor's lease. On the two relational stores the election also holds between processes
// that share one file or one database.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/federation/rules/shared_instance_lease.hpp"
#include "fenra/records/shared_instance_lease.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/process_race.hpp"

namespace fenra::store::test {
namespace {

using records::Duration;
using records::FederationError;
using records::SharedInstanceLease;
using ::testing::HasSubstr;

constexpr std::string_view kName = "fenra-shared";
const Duration kHour{3600, 0};
const Duration kNone{0, 0};

// Until the clock is past `instant`: every stamp from then on is strictly later, and with a zero
// window a heartbeat stamped at `instant` is stale.
void pass(base::Instant instant) { EXPECT_TRUE(test_support::clock_passes(instant)); }

template <typename Store>
class LeaseOnBackends : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(LeaseOnBackends, AllBackends);

TYPED_TEST(LeaseOnBackends, AFreeNameIsAcquiredOnceAndAFreshLeaseIsRefusedToEveryone) {
  const auto& dir = this->dir();
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName), std::nullopt);
  const auto held = dir.try_acquire_shared_instance(kName, 4101, "host-a", std::nullopt);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->instance_name, kName);
  EXPECT_EQ(held->owner_pid, 4101);
  EXPECT_EQ(held->owner_hostname, "host-a");
  EXPECT_EQ(held->lease_version, 1);
  EXPECT_EQ(held->acquired_at, held->last_heartbeat_at);
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName), held);

  struct Case {
    const char* who;
    std::int32_t pid;
    std::optional<Duration> stale_after;
  };
  for (const Case& c : {Case{"another process, default window", 4102, std::nullopt},
                        Case{"another process, an hour's window", 4102, kHour},
                        Case{"the holder itself", 4101, std::nullopt}}) {
    EXPECT_EQ(dir.try_acquire_shared_instance(kName, c.pid, "host-b", c.stale_after), std::nullopt)
        << c.who;
  }
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName), held);
  // Another name is its own lease.
  const auto other = dir.try_acquire_shared_instance("fenra-other", 4102, "host-b", std::nullopt);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->lease_version, 1);
}

TYPED_TEST(LeaseOnBackends, OnlyTheCurrentTenureRefreshesAndReleases) {
  const auto& dir = this->dir();
  const SharedInstanceLease held = *dir.try_acquire_shared_instance(kName, 4101, "host-a", kNone);
  pass(held.last_heartbeat_at);
  const auto refreshed = dir.heartbeat_shared_instance(held);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_GT(refreshed->last_heartbeat_at, held.last_heartbeat_at);
  EXPECT_EQ(refreshed->acquired_at, held.acquired_at);
  EXPECT_EQ(refreshed->lease_version, 1);
  EXPECT_EQ(refreshed->owner_hostname, "host-a");
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName), refreshed);

  SharedInstanceLease other_pid = held;
  other_pid.owner_pid = 4102;
  SharedInstanceLease other_version = held;
  other_version.lease_version = 2;
  SharedInstanceLease other_name = held;
  other_name.instance_name = "fenra-other";
  for (const SharedInstanceLease& stranger : {other_pid, other_version, other_name}) {
    EXPECT_EQ(dir.heartbeat_shared_instance(stranger), std::nullopt) << stranger.owner_pid;
    EXPECT_FALSE(dir.release_shared_instance_lease(stranger)) << stranger.owner_pid;
  }
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName), refreshed);

  EXPECT_TRUE(dir.release_shared_instance_lease(held));
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName), std::nullopt);
  EXPECT_FALSE(dir.release_shared_instance_lease(held));  // released twice: nothing to delete
  EXPECT_EQ(dir.heartbeat_shared_instance(held), std::nullopt);
  // Free again: the next acquirer starts over at version 1.
  EXPECT_EQ(dir.try_acquire_shared_instance(kName, 4102, "host-b", std::nullopt)->lease_version, 1);
}

TYPED_TEST(LeaseOnBackends, AStaleLeaseIsTakenOverAndTheFormerHolderLosesItsTenure) {
  const auto& dir = this->dir();
  const SharedInstanceLease first = *dir.try_acquire_shared_instance(kName, 4101, "host-a", kNone);
  pass(first.last_heartbeat_at);
  // With a zero window any heartbeat earlier than now is stale.
  const auto taken = dir.try_acquire_shared_instance(kName, 4102, "host-b", kNone);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->owner_pid, 4102);
  EXPECT_EQ(taken->owner_hostname, "host-b");
  EXPECT_EQ(taken->lease_version, 2);
  EXPECT_EQ(taken->acquired_at, taken->last_heartbeat_at);
  EXPECT_GT(taken->acquired_at, first.acquired_at);

  EXPECT_EQ(dir.heartbeat_shared_instance(first), std::nullopt);
  EXPECT_FALSE(dir.release_shared_instance_lease(first));
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName), taken);
  // A lease past its window that nobody took over is still its holder's to refresh.
  pass(taken->last_heartbeat_at);
  const auto renewed = dir.heartbeat_shared_instance(*taken);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->lease_version, 2);
}

TYPED_TEST(LeaseOnBackends, AWindowReachingBeforeTheEarliestInstantIsRefusedAndWritesNothing) {
  const auto& dir = this->dir();
  const Duration before_year_one{9223372036854775, 0};  // within range, ~292 million years
  try {
    (void)dir.try_acquire_shared_instance(kName, 4101, "host-a", before_year_one);
    FAIL() << "acquired with a window before year one";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_THAT(error.what(), HasSubstr("try_acquire_shared_instance: stale_after of "
                                        "9223372036854775s reaches before the earliest"));
  }
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName), std::nullopt);
  // Beyond a signed 64-bit count of milliseconds the window is the default 30 seconds.
  const Duration beyond{9223372036854776, 0};
  ASSERT_TRUE(dir.try_acquire_shared_instance(kName, 4101, "host-a", beyond).has_value());
  EXPECT_EQ(dir.try_acquire_shared_instance(kName, 4102, "host-b", beyond), std::nullopt);
}

TYPED_TEST(LeaseOnBackends, OfEightThreadsRacingForOneNameExactlyOneHoldsTheLease) {
  const auto& dir = this->dir();
  for (const std::optional<Duration>& window : {std::optional<Duration>{}, std::optional(kNone)}) {
    // The first round races for a free name; the second for a stale one, once it is stale.
    if (window) pass(dir.lookup_shared_instance_lease(kName)->last_heartbeat_at);
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::int32_t pid = 5001; pid <= 5008; ++pid) {
      threads.emplace_back([&, pid] {
        while (!go.load()) std::this_thread::yield();
        if (dir.try_acquire_shared_instance(kName, pid, "host", window ? *window : kHour)) {
          ++winners;
        }
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    // With a zero window a later thread may find the winner's lease already stale and take it
    // over again; each such win raised the version by one.
    const auto held = dir.lookup_shared_instance_lease(kName);
    ASSERT_TRUE(held.has_value());
    if (!window) {
      EXPECT_EQ(winners.load(), 1);
      EXPECT_EQ(held->lease_version, 1);
    } else {
      EXPECT_GE(winners.load(), 1);
    }
  }
}

// ---- Across processes: the children open the store themselves, wait at a barrier and race.

// The two races of each backend: for a free name, and to take over a stale lease.
struct LeaseRace {
  const char* name;
  Duration window;
};
const LeaseRace kFreeRace{"free", kHour};
const LeaseRace kStaleRace{"stale", Duration{1, 0}};

// The children's part: each opens `open_directory(store)`, waits at the barrier and calls
// `try_acquire_shared_instance` with its own pid, exiting 0 when it won and 1 when it did not.
template <typename Open>
void run_if_lease_child(Open open_directory) {
  for (const LeaseRace* race : {&kFreeRace, &kStaleRace}) {
    run_if_race_child(race->name, [&](const RaceChild& me) {
      const auto dir = open_directory(me.store());
      me.at_barrier();
      return dir->try_acquire_shared_instance(kName, getpid(), "child", race->window) ? 0 : 1;
    });
  }
}

// `count` children racing for the lease on `store`. Returns how many won.
int race_processes(const LeaseRace& race, int count, const std::string& store) {
  const std::vector<ChildExit> exits = race_children(race.name, count, store);
  EXPECT_EQ(exits.size(), static_cast<std::size_t>(count));
  int winners = 0;
  for (const ChildExit& child : exits) {
    EXPECT_TRUE(child.code == 0 || child.code == 1) << "child exit code " << child.code;
    if (child.code == 0) ++winners;
  }
  return winners;
}

// The holder's lease ages past a one-second window (`age(heartbeat)` writes the stored
// heartbeat back to that earlier instant, as if its holder had gone quiet); the children race to
// take it over while each of them would also see the winner's fresh lease as held.
template <typename Age>
void processes_elect_one_holder(const federation::FederationDirectory& dir,
                                const std::string& store, Age age) {
  EXPECT_EQ(race_processes(kFreeRace, 6, store), 1);
  const auto first = dir.lookup_shared_instance_lease(kName);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->lease_version, 1);
  EXPECT_EQ(first->owner_hostname, "child");

  base::Instant quiet_since = first->last_heartbeat_at;
  quiet_since.seconds -= 2;
  age(quiet_since);
  EXPECT_EQ(race_processes(kStaleRace, 6, store), 1);
  const auto taken = dir.lookup_shared_instance_lease(kName);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->lease_version, 2);
  EXPECT_NE(taken->owner_pid, first->owner_pid);
  EXPECT_EQ(dir.heartbeat_shared_instance(*first), std::nullopt);
}

std::shared_ptr<const federation::FederationDirectory> open_sqlite_directory(
    const std::string& dsn) {
  base::log::Capture quiet;
  return sqlite::SqliteDirectory::create(sqlite::open(dsn, false));
}

TEST(LeaseAcrossProcesses, OnOneSqliteFileOneProcessHoldsTheLeaseAndAStaleOneIsTakenOverOnce) {
  run_if_lease_child(open_sqlite_directory);
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("fenra_lease_" + std::to_string(getpid()) + ".db");
  const std::string dsn = "sqlite:///" + path.string();
  std::filesystem::remove(path);
  std::shared_ptr<const federation::FederationDirectory> dir = open_sqlite_directory(dsn);
  processes_elect_one_holder(*dir, dsn, [&](base::Instant heartbeat) {
    base::log::Capture quiet;
    sqlite::open(dsn, false)->run_writer_task([&](sqlite::Connection& db) {
      sqlite::Statement update = db.prepare_uncached(
          "UPDATE shared_instance_leases SET last_heartbeat_at = ?1 WHERE "
          "instance_name = ?2");
      update.bind(1, federation::rules::lease_instant_text(heartbeat)).bind(2, kName);
      update.run();
    });
  });
  dir.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix);
  }
}

TEST(LeaseAcrossProcesses, OnOnePostgresDatabaseOneProcessHoldsTheLeaseAndAStaleOneIsTakenOverOnce) {
  run_if_lease_child([](const std::string& url) {
    return postgres::PostgresDirectory::create(postgres::PostgresBackend::open(url));
  });
  if (postgres::test::server_url().empty()) {
    if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
  }
  postgres::test::ScratchDatabase scratch("fenra_lease");
  std::shared_ptr<const federation::FederationDirectory> dir;
  {
    auto backend = postgres::PostgresBackend::open(scratch.url());
    base::log::Capture quiet;
    postgres::run_migrations(*backend);
    dir = postgres::PostgresDirectory::create(backend);
  }
  processes_elect_one_holder(*dir, scratch.url(), [&](base::Instant heartbeat) {
    scratch.connect().exec(
        "UPDATE fenralens.shared_instance_leases SET last_heartbeat_at = $1 WHERE "
        "instance_name = $2",
        {heartbeat, kName});
  });
  dir.reset();
}

}  // namespace
}  // namespace fenra::store::test
