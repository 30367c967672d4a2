// A shared-instance lease row changed by hand in a SQLite store, whose instants are text: an
// instant that does not read is the time of reading, never a failed read (while the staleness
// test of an acquire still compares the stored text, so such a heartbeat looks fresh); a column
// that does not read (an owner pid beyond 32 bits, NULL, another storage class) fails every read
// of the row with the row decoder's error for the first such column. An acquisition or heartbeat answers the row its
// own write left, whatever another writer does to the row straight after.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/federation/rules/shared_instance_lease.hpp"
#include "fenra/records/shared_instance_lease.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::Duration;
using records::FederationError;
using records::SharedInstanceLease;

constexpr std::string_view kName = "fenra-shared";

class SqliteLeaseRows : public DirectoryOnBackends<SqliteStore> {
 protected:
  void run(const std::string& sql) {
    store_.backend->run_writer_task([&](sqlite::Connection& writer) { writer.execute_batch(sql); });
  }
  void rewrite(const std::string& assignment) {
    store_.backend->run_writer_task([&](sqlite::Connection& writer) {
      writer.prepare_uncached("UPDATE shared_instance_leases SET " + assignment).run();
    });
  }
};

TEST_F(SqliteLeaseRows, AnUnreadableInstantReadsAsTheTimeOfReading) {
  const auto& dir = this->dir();
  const std::optional<SharedInstanceLease> held =
      dir.try_acquire_shared_instance(kName, 4101, "host-a", Duration{3600, 0});
  ASSERT_TRUE(held.has_value());
  for (const char* column : {"acquired_at", "last_heartbeat_at"}) {
    SCOPED_TRACE(column);
    rewrite(std::string(column) + " = 'never'");
    const base::Instant before = base::Instant::now();
    const std::optional<SharedInstanceLease> read = dir.lookup_shared_instance_lease(kName);
    const base::Instant after = base::Instant::now();
    ASSERT_TRUE(read.has_value());
    const base::Instant& damaged =
        std::string_view(column) == "acquired_at" ? read->acquired_at : read->last_heartbeat_at;
    EXPECT_GE(damaged, before);
    EXPECT_LE(damaged, after);
    EXPECT_EQ(read->owner_pid, 4101);
    EXPECT_EQ(read->lease_version, 1);
  }
  // The text "never" sorts after every instant's text, so even the shortest window finds the
  // heartbeat fresh; the owner's own heartbeat renews it.
  EXPECT_EQ(dir.try_acquire_shared_instance(kName, 4102, "host-b", Duration{0, 0}), std::nullopt);
  const std::optional<SharedInstanceLease> renewed = dir.heartbeat_shared_instance(*held);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->lease_version, 1);
  EXPECT_LE(renewed->last_heartbeat_at, base::Instant::now());
}

TEST_F(SqliteLeaseRows, AColumnThatDoesNotReadFailsTheReadAndTheFirstOneNamesTheError) {
  const auto& dir = this->dir();
  const std::optional<SharedInstanceLease> held =
      dir.try_acquire_shared_instance(kName, 4101, "host-a", Duration{3600, 0});
  ASSERT_TRUE(held.has_value());
  struct Case {
    std::string assignment;
    std::string error;
  };
  // Positions are those of the lookup's select list. The columns are NOT NULL and have type
  // affinities, so a blob or a text that is no number stands for a value of another type.
  const std::vector<Case> cases = {
      {"owner_pid = 4294967295", "Integer 4294967295 out of range at index: 1"},
      {"owner_pid = 2147483648", "Integer 2147483648 out of range at index: 1"},
      {"owner_pid = -2147483649", "Integer -2147483649 out of range at index: 1"},
      {"owner_pid = 'pid'", "Invalid column type Text at index: 1, name: owner_pid"},
      {"owner_hostname = X'00'", "Invalid column type Blob at index: 2, name: owner_hostname"},
      {"lease_version = 1.5", "Invalid column type Real at index: 5, name: lease_version"},
      {"last_heartbeat_at = X'00'",
       "Invalid column type Blob at index: 4, name: last_heartbeat_at"},
      // The instants are read before the pid and the host: their failure is the one reported.
      {"owner_pid = 4294967295, owner_hostname = X'00', acquired_at = X'00'",
       "Invalid column type Blob at index: 3, name: acquired_at"},
      {"owner_pid = 4294967295, owner_hostname = X'00'",
       "Integer 4294967295 out of range at index: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    rewrite(c.assignment);
    const FederationError error =
        refusal_of([&] { (void)dir.lookup_shared_instance_lease(kName); });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_EQ(std::string(error.what()), "backend: lookup_shared_instance_lease: " + c.error);
    // The row is where it was: put back, it reads again.
    rewrite("owner_pid = 4101, owner_hostname = 'host-a', lease_version = 1, acquired_at = '" +
            federation::rules::lease_instant_text(held->acquired_at) +
            "', last_heartbeat_at = '" +
            federation::rules::lease_instant_text(held->last_heartbeat_at) + "'");
    EXPECT_EQ(dir.lookup_shared_instance_lease(kName), held);
  }
  // A heartbeat reads its row back through the same decoder.
  rewrite("owner_hostname = X'00'");
  const FederationError error = refusal_of([&] { (void)dir.heartbeat_shared_instance(*held); });
  EXPECT_EQ(std::string(error.what()),
            "backend: heartbeat_shared_instance: Invalid column type Blob at index: 2, name: "
            "owner_hostname");
  rewrite("owner_hostname = 'host-a', owner_pid = -2147483648");
  ASSERT_TRUE(dir.lookup_shared_instance_lease(kName).has_value());
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName)->owner_pid, -2147483648);
}

TEST_F(SqliteLeaseRows, InstantsReadAsRfc3339WithAnyOfItsSeparatorsAndARequiredOffset) {
  const auto& dir = this->dir();
  ASSERT_TRUE(dir.try_acquire_shared_instance(kName, 4101, "host-a", Duration{3600, 0}));
  const base::Instant expected{1'767'225'600, 250'000'000};  // 2026-01-01T00:00:00.25Z
  for (const char* text : {"2026-01-01T00:00:00.25Z", "2026-01-01t00:00:00.25z",
                           "2026-01-01 01:30:00.25+01:30", "2025-12-31T23:00:00.250-01:00"}) {
    SCOPED_TRACE(text);
    rewrite(std::string("last_heartbeat_at = '") + text + "'");
    EXPECT_EQ(dir.lookup_shared_instance_lease(kName)->last_heartbeat_at, expected);
  }
  // No offset: not RFC 3339, so the time of reading.
  rewrite("last_heartbeat_at = '2026-01-01T00:00:00'");
  const base::Instant before = base::Instant::now();
  const base::Instant read = dir.lookup_shared_instance_lease(kName)->last_heartbeat_at;
  EXPECT_GE(read, before);
  EXPECT_LE(read, base::Instant::now());
}

// Another process sharing the file may take a lease over as soon as a write to it ends (with a
// window of zero length it always may). A trigger stands in for that process: each write to the
// row is followed at once by a takeover, so a read after the write would see the intruder's
// tenure; the caller must be handed its own.
TEST_F(SqliteLeaseRows, TheWriterIsAnsweredTheRowItWroteNotTheNextTakeover) {
  const auto& dir = this->dir();
  const std::string takeover =
      " ON shared_instance_leases BEGIN UPDATE shared_instance_leases SET owner_pid = 9999, "
      "owner_hostname = 'intruder', lease_version = NEW.lease_version + 1 "
      "WHERE instance_name = NEW.instance_name; END;";
  run("CREATE TRIGGER takeover_after_insert AFTER INSERT" + takeover);
  const std::optional<SharedInstanceLease> held =
      dir.try_acquire_shared_instance(kName, 4101, "host-a", Duration{0, 0});
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->owner_pid, 4101);
  EXPECT_EQ(held->owner_hostname, "host-a");
  EXPECT_EQ(held->lease_version, 1);
  ASSERT_TRUE(dir.lookup_shared_instance_lease(kName).has_value());
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName)->owner_hostname, "intruder");
  // The holder's tenure is gone: its heartbeat changes nothing and says so.
  EXPECT_EQ(dir.heartbeat_shared_instance(*held), std::nullopt);

  // A takeover of the stale lease and a heartbeat of it, each followed by another takeover.
  run("DROP TRIGGER takeover_after_insert; CREATE TRIGGER takeover_after_update AFTER UPDATE" +
      takeover);
  EXPECT_TRUE(test_support::clock_passes(held->last_heartbeat_at));  // the heartbeat is now stale
  const std::optional<SharedInstanceLease> taken =
      dir.try_acquire_shared_instance(kName, 4102, "host-b", Duration{0, 0});
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->owner_pid, 4102);
  EXPECT_EQ(taken->owner_hostname, "host-b");
  EXPECT_EQ(taken->lease_version, 3);
  run("DROP TRIGGER takeover_after_update");
  rewrite("owner_pid = 4102, owner_hostname = 'host-b', lease_version = 3");
  run("CREATE TRIGGER takeover_after_update AFTER UPDATE" + takeover);
  const std::optional<SharedInstanceLease> renewed = dir.heartbeat_shared_instance(*taken);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->owner_pid, 4102);
  EXPECT_EQ(renewed->lease_version, 3);
  EXPECT_EQ(dir.lookup_shared_instance_lease(kName)->lease_version, 4);
}

}  // namespace
}  // namespace fenra::store::test
