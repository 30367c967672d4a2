// Races on one SQLite file between stores that each hold their own connections to it, as two
// processes sharing a node file do: SQLite serialises their writes by file locks, not by one
// writer's mutex, so two statements of one operation can have another store's write between
// them. Identical goal puts from eight stores all succeed and leave one row; of processes racing
// for one lease one holds it and the others see that holder; a revocation that read one
// granter's grant never expires the grant another granter wrote after that read. The last holds
// on PostgreSQL too, where the other writer is another connection. Of two processes offering one
// licence revision, or two revocations of one subject signed at one instant, one stores its
// record and the other is refused as a rollback.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/rules/trust_grants.hpp"
#include "fenra/records/goal.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "fenra/records/shared_instance_lease.hpp"
#include "fenra/records/trust_grant.hpp"
#include "store/sqlite/tests/partner_test_rows.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/process_race.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;

// A fresh file for one test, removed with its log files at the end.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view stem)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(stem) + "_" + std::to_string(getpid()) + ".db")) {
    remove();
  }
  ~ScratchFile() { remove(); }
  std::string url() const { return "sqlite:///" + path_.string(); }

 private:
  void remove() const {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ignored;
      std::filesystem::remove(path_.string() + suffix, ignored);
    }
  }
  std::filesystem::path path_;
};

// A store of its own on the file: its own writer and readers.
struct FileStore {
  std::shared_ptr<sqlite::SqliteBackend> backend;
  std::shared_ptr<const federation::FederationDirectory> dir;
};

FileStore open_store(const std::string& url) {
  base::log::Capture quiet;
  FileStore store;
  store.backend = sqlite::open(url, false);
  store.dir = sqlite::SqliteDirectory::create(store.backend);
  return store;
}
FileStore open_store(const ScratchFile& file) { return open_store(file.url()); }

// Makes the store's writer say when it finds the file's write lock held by another connection:
// the first time it has to wait for the lock, `report()` runs (on the waiting thread). It then
// waits as the store's own busy timeout would, up to 30 s. The writer's connection keeps the
// handler, so `report` must outlive the store.
void report_lock_wait(const FileStore& store, std::function<void()>& report) {
  store.backend->run_writer_task([&report](sqlite::Connection& connection) {
    sqlite3_busy_handler(
        connection.handle(),
        [](void* arg, int attempts) -> int {
          if (attempts == 0) (*static_cast<std::function<void()>*>(arg))();
          if (attempts >= 30'000) return 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 1;
        },
        &report);
  });
}

records::Goal one_goal() {
  records::Goal g;
  g.goal_id = "0190a1b2-c3d4-7e5f-8a6b-000000000001";
  g.declared_by_key_id = "declarer-a";
  g.declared_at = at("2026-03-01T08:00:00Z");
  g.goal_text = "  keep\tthe  mesh\nwhole ";
  g.scope = {records::GoalScope::Kind::single_declarer, {}};
  g.meta_goal_alignment = {records::MetaGoalDimension::coherence, "because", std::nullopt};
  return g;
}

TEST(SqliteFileRaces, EightStoresPuttingOneGoalAllSucceedAndLeaveOneRow) {
  const ScratchFile file("fenra_goal_race");
  const FileStore first = open_store(file);
  put(*first.dir, admissible("declarer-a"));
  std::vector<FileStore> stores;
  for (int i = 0; i < 8; ++i) stores.push_back(open_store(file));

  const records::Goal same = one_goal();
  std::vector<std::string> outcomes(stores.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < stores.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      try {
        stores[i].dir->put_goal(same);
        outcomes[i] = "stored";
      } catch (const std::exception& error) {
        outcomes[i] = error.what();
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], "stored") << i;

  // As a sequential re-put: one row, read back as put, and one more put still succeeds.
  records::GoalsFilter all;
  all.include_retired = true;
  const std::vector<records::Goal> listed = first.dir->list_goals(all);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], same);
  EXPECT_NO_THROW(first.dir->put_goal(same));
  records::Goal other = same;
  other.goal_text = "a different goal";
  EXPECT_THROW(stores[3].dir->put_goal(other), FederationError);
  EXPECT_EQ(first.dir->get_goal(same.goal_id), same);
}

// Four processes, each opening its own store on the file, race for one lease. The one that gets
// it is the one the stored lease names; every other one sees that lease, held by another process,
// and cannot heartbeat it under its own process id. No store is open in this process while
// children run.
TEST(SqliteFileRaces, OfProcessesRacingForALeaseOneHoldsItAndTheOthersSeeItsHolder) {
  constexpr std::string_view kName = "node-main";
  run_if_race_child("lease", [&](const RaceChild& me) {
    const FileStore store = open_store(me.store());
    me.at_barrier();
    const records::Duration hour{3600, 0};
    if (store.dir->try_acquire_shared_instance(kName, getpid(), "child", hour)) return 0;
    const auto seen = store.dir->lookup_shared_instance_lease(kName);
    if (!seen || seen->owner_pid == getpid() || seen->owner_hostname != "child" ||
        seen->lease_version != 1) {
      return 2;
    }
    records::SharedInstanceLease forged = *seen;
    forged.owner_pid = getpid();
    return store.dir->heartbeat_shared_instance(forged) ? 3 : 1;
  });
  const ScratchFile file("fenra_lease_race");
  open_store(file);  // creates and migrates the file, then closes it
  const std::vector<ChildExit> exits = race_children("lease", 4, file.url());
  ASSERT_EQ(exits.size(), 4u);
  std::vector<pid_t> winners;
  for (const ChildExit& child : exits) {
    EXPECT_LE(child.code, 1) << "child exit code " << child.code;
    EXPECT_GE(child.code, 0) << "child exit code " << child.code;
    if (child.code == 0) winners.push_back(child.pid);
  }
  ASSERT_EQ(winners.size(), 1u);
  const FileStore parent = open_store(file);
  const auto held = parent.dir->lookup_shared_instance_lease(kName);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->owner_pid, winners[0]);
  EXPECT_EQ(held->lease_version, 1);
}

// Writers in four processes whose writes each read before they write (a blackhole rule keeps
// the first instant it was added, so its upsert reads the stored row first): each waits for the
// file's write lock rather than failing as locked when another process commits between its read
// and its write, so every write lands.
TEST(SqliteFileRaces, WritesThatReadFirstAllLandWhileOtherProcessesWrite) {
  constexpr int kChildren = 4;
  constexpr int kRules = 60;
  run_if_race_child("upserts", [&](const RaceChild& me) {
    const FileStore store = open_store(me.store());
    me.at_barrier();
    for (int n = 0; n < kRules; ++n) {
      std::vector<std::uint8_t> hash(16, 0);
      hash[0] = static_cast<std::uint8_t>(me.index());
      hash[1] = static_cast<std::uint8_t>(n);
      store.dir->blackhole_upsert(hash, std::nullopt, "race");
    }
    return 0;
  });
  const ScratchFile file("fenra_read_first_race");
  open_store(file);  // creates and migrates the file, then closes it
  const std::vector<ChildExit> exits = race_children("upserts", kChildren, file.url());
  ASSERT_EQ(exits.size(), static_cast<std::size_t>(kChildren));
  for (const ChildExit& child : exits) EXPECT_EQ(child.code, 0) << "child " << child.pid;
  EXPECT_EQ(open_store(file).dir->blackhole_list().size(),
            static_cast<std::size_t>(kChildren * kRules));
}

// What a racing child reports by its exit code.
enum Outcome : int { kStored = 0, kRefusedAsExpected = 1, kOtherFailure = kChildThrew };

// Two child processes, each with its own store on the file, make one write each (`write(store,
// i)` returns the child's Outcome). The interleaving is forced: this process holds the file's
// write lock while the children start, until both have made their checks and wait on the lock
// (each tells it so), or `head_start` has passed; a write whose check is not under that lock
// then stores on a stale check. A test racing so begins with run_if_two_child(race, write), and
// race_two_children(race, file, head_start) returns the children's outcomes in child order.
template <typename Write>
void run_if_two_child(std::string_view race, Write write) {
  run_if_race_child(race, [&](const RaceChild& me) {
    const FileStore store = open_store(me.store());
    std::function<void()> report = [&me, sent = false]() mutable {
      if (!sent) me.tell();
      sent = true;
    };
    report_lock_wait(store, report);
    me.at_barrier();
    return write(store, me.index());
  });
}

std::vector<int> race_two_children(std::string_view race, const ScratchFile& file,
                                   std::chrono::milliseconds head_start) {
  const std::vector<ChildExit> exits = race_children(
      race, 2, file.url(), [&](const std::function<void()>& open_barrier, int waiting) {
        const FileStore blocker = open_store(file);
        blocker.backend->run_writer_task(
            [](sqlite::Connection& connection) { connection.execute_batch("BEGIN IMMEDIATE"); });
        open_barrier();
        read_within(waiting, 2, head_start);
        blocker.backend->run_writer_task(
            [](sqlite::Connection& connection) { connection.execute_batch("COMMIT"); });
      });
  std::vector<int> outcomes;
  for (const ChildExit& child : exits) outcomes.push_back(child.code);
  return outcomes;
}

// The child's Outcome for a write refused with `kind` and `text` as its message.
int refused_as(const FederationError& error, std::string_view kind, const std::string& text) {
  if (error.kind_token() == kind && error.what() == text) return kRefusedAsExpected;
  std::fprintf(stderr, "refused otherwise: %s: %s\n", std::string(error.kind_token()).c_str(),
               error.what());
  return kOtherFailure;
}

TEST(SqliteFileRaces, OfTwoProcessesOfferingOneLicenceRevisionOneStoresAndTheOtherIsRefused) {
  const std::vector<sqlite::partner_test::Steward> stewards =
      sqlite::partner_test::make_stewards(3);
  run_if_two_child("offer", [&](const FileStore& store, int i) {
    // Two records of one licence at one revision, under ids of their own.
    records::SignedPartnerRecord offer = sqlite::partner_test::partner_record(
        "pr-race-" + std::to_string(i), "lic-race", 1, 3);
    sqlite::partner_test::sign_with(offer, stewards, {0, 1, 2});
    try {
      store.dir->put_partner_record(offer);
      return int{kStored};
    } catch (const FederationError& error) {
      return refused_as(error, "federation_partner_record_rollback",
                        "partner_record revision rollback for license_id \"lic-race\": "
                        "submitted revision 1 does not exceed existing 1");
    }
  });
  const ScratchFile file("fenra_partner_race");
  {
    const FileStore setup = open_store(file);
    for (const auto& s : stewards) put(*setup.dir, sqlite::partner_test::steward_key(s));
  }
  const std::vector<int> outcomes = race_two_children("offer", file, std::chrono::seconds(10));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), int{kStored}), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), int{kRefusedAsExpected}), 1);
  const FileStore parent = open_store(file);
  const std::vector<records::PartnerRecord> held = parent.dir->list_partner_records_for("lic-race");
  ASSERT_EQ(held.size(), 1u);
  const int winner = outcomes[0] == kStored ? 0 : 1;
  EXPECT_EQ(held[0].attestation_id, "pr-race-" + std::to_string(winner));
}

// A self-revocation of `key`, signed at `scrub` by the key itself.
records::Revocation self_revocation(const std::string& id,
                                    const federation::crossing::testing::Signer& key,
                                    std::string_view scrub) {
  const std::string subject =
      base::hex_encode(records::ed25519_pubkey_sha256(key.record().pubkey_ed25519_base64));
  // The instants as the envelope binds them: RFC 3339 with "+00:00".
  const auto bound = [](std::string_view instant) {
    return std::string(instant.substr(0, instant.size() - 1)) + "+00:00";
  };
  records::Revocation r;
  r.revocation_id = id;
  r.revoked_key_sha256_ed25519_raw = subject;
  r.revoking_key_id = key.key_id();
  r.reason = "key compromised";
  r.revoked_at = at("2026-04-30T00:00:00Z");
  r.effective_at = at("2026-04-30T12:00:00Z");
  r.scrub_key_id = key.key_id();
  r.scrub_timestamp = at(scrub);
  r.revocation_envelope = base::json::parse(
      R"({"revocation_id":")" + id + R"(","revoked_key_id":null,"revoked_key_sha256_ed25519_raw":")" +
      subject + R"(","revoking_key_id":")" + key.key_id() +
      R"(","reason":"key compromised","revoked_at":")" + bound("2026-04-30T00:00:00Z") +
      R"(","effective_at":")" + bound("2026-04-30T12:00:00Z") + R"(","scrub_timestamp":")" +
      bound(scrub) + R"("})");
  r.original_content_hash = records::envelope_content_hash(r.revocation_envelope);
  const auto signature = key.sign(r.revocation_envelope);
  r.scrub_signature_classical = signature.classical;
  r.scrub_signature_pqc = signature.pqc;
  return r;
}

TEST(SqliteFileRaces, OfTwoProcessesRevokingOneKeyAtOneInstantOneStoresAndTheOtherIsRefused) {
  const federation::crossing::testing::Signer key{"rev-race-subject", 47};
  const records::Revocation probe = self_revocation("probe", key, "2026-05-01T00:00:00Z");
  const std::string subject = probe.revoked_key_sha256_ed25519_raw;
  run_if_two_child("revocation", [&](const FileStore& store, int i) {
    const records::Revocation offer =
        self_revocation("rev-race-" + std::to_string(i), key, "2026-05-01T00:00:00Z");
    try {
      store.dir->put_revocation(records::SignedRevocation{offer});
      return int{kStored};
    } catch (const FederationError& error) {
      return refused_as(error, "federation_revocation_rollback",
                        "anti-rollback: revocation for subject " + subject +
                            " signed_timestamp 2026-05-01 00:00:00 UTC is not strictly later "
                            "than existing 2026-05-01 00:00:00 UTC");
    }
  });
  const ScratchFile file("fenra_revocation_race");
  {
    const FileStore setup = open_store(file);
    put(*setup.dir, key.record());
  }
  const std::vector<int> outcomes =
      race_two_children("revocation", file, std::chrono::seconds(10));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), int{kStored}), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), int{kRefusedAsExpected}), 1);
  const FileStore parent = open_store(file);
  const std::vector<records::Revocation> held = parent.dir->revocations_for_subject(subject);
  ASSERT_EQ(held.size(), 1u);
  const int winner = outcomes[0] == kStored ? 0 : 1;
  EXPECT_EQ(held[0].revocation_id, "rev-race-" + std::to_string(winner));
}

// A registered key with both hybrid halves, which signs grants and revocations.
class HybridKey {
 public:
  HybridKey(std::string key_id, std::uint8_t seed_byte)
      : key_id_(std::move(key_id)),
        ed_(crypto::ed25519_keypair_from_seed(seed(seed_byte))),
        ml_(crypto::mldsa65_keypair_from_seed(seed(seed_byte ^ 0x5a))) {}

  const std::string& id() const { return key_id_; }

  records::KeyRecord record() const {
    records::KeyRecord r = admissible(key_id_);
    r.pubkey_ed25519_base64 = base::base64_encode(ed_.public_key());
    r.pubkey_ml_dsa_65_base64 = base::base64_encode(ml_.verifying_key());
    return r;
  }

  records::SignedTrustGrant grant(std::string key) const {
    records::TrustGrant g{std::move(key),
                          records::TrustType::partnered,
                          records::TrustRelationship::direct,
                          std::nullopt,
                          key_id_,
                          std::nullopt};
    const auto [classical, pqc] = sign(federation::rules::trust_grant_signing_bytes(g));
    return {std::move(g), classical, pqc};
  }

  records::SignedTrustRevocation revoke(std::string key) const {
    records::SignedTrustRevocation r{std::move(key), key_id_, base::Instant::now(), "",
                                     std::nullopt};
    const auto [classical, pqc] =
        sign(federation::rules::trust_revocation_signing_bytes(r.key, r.revoked_by, r.revoked_at));
    r.signature_classical_base64 = classical;
    r.signature_pqc_base64 = pqc;
    return r;
  }

 private:
  static std::array<std::uint8_t, 32> seed(std::uint8_t byte) {
    std::array<std::uint8_t, 32> s{};
    s.fill(byte);
    return s;
  }

  // (classical, post-quantum) signatures of `message`, the second over message || classical.
  std::pair<std::string, std::string> sign(std::string_view message) const {
    const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
    const crypto::Ed25519Signature classical = ed_.sign({data, message.size()});
    std::vector<std::uint8_t> bound(message.begin(), message.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    return {base::base64_encode(classical),
            base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bound))};
  }

  std::string key_id_;
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair ml_;
};

// The interleaving is forced, not hoped for: a second store holds the file's write lock while
// the first granter's revocation starts, so the revocation reads that granter's grant and then
// waits to write; once it waits (or a head start has passed) the second store writes the second
// granter's grant and commits. A revocation that finds the second granter's grant at its read is
// refused instead; that attempt proves nothing and is repeated with a longer head start.
TEST(SqliteFileRaces, ARevocationNeverExpiresTheGrantOfAGranterWhoWroteAfterItsRead) {
  const ScratchFile file("fenra_trust_race");
  std::atomic<int> lock_waits{0};
  std::function<void()> report = [&lock_waits] { ++lock_waits; };
  const FileStore revoking = open_store(file);
  report_lock_wait(revoking, report);
  const FileStore granting = open_store(file);
  const HybridKey first{"granter-1", 0x11};
  const HybridKey second{"granter-2", 0x22};
  put(*revoking.dir, first.record());
  put(*revoking.dir, second.record());
  put(*revoking.dir, admissible("subject-a"));

  int interleaved = 0;
  for (const int head_start_ms : {50, 200, 1000, 3000, 8000}) {
    revoking.dir->grant_trust(first.grant("subject-a"));
    granting.backend->run_writer_task(
        [](sqlite::Connection& connection) { connection.execute_batch("BEGIN IMMEDIATE"); });
    std::optional<std::string> refused;
    const int waits_before = lock_waits.load();
    std::thread revoker([&] {
      try {
        revoking.dir->revoke_trust(first.revoke("subject-a"));
      } catch (const FederationError& error) {
        refused = error.what();
      }
    });
    test_support::eventually([&] { return lock_waits.load() > waits_before; },
                             std::chrono::milliseconds(head_start_ms));
    granting.dir->grant_trust(second.grant("subject-a"));
    granting.backend->run_writer_task(
        [](sqlite::Connection& connection) { connection.execute_batch("COMMIT"); });
    revoker.join();

    const std::optional<records::TrustRow> row = revoking.dir->lookup_trust("subject-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->trusted_by, "granter-2");
    EXPECT_EQ(row->expires_at, std::nullopt) << "head start " << head_start_ms << " ms";
    if (refused) {
      EXPECT_NE(refused->find("granter-1 may not revoke it"), std::string::npos) << *refused;
      continue;
    }
    ++interleaved;
    break;
  }
  EXPECT_EQ(interleaved, 1) << "the revocation never read before the second grant landed";
}

// The same interleaving on PostgreSQL: another connection writes the second granter's grant in a
// transaction that holds the row, the revocation reads the committed first grant and waits on the
// row, and sees the second grant once the transaction commits.
TEST(PostgresRaces, ARevocationNeverExpiresTheGrantOfAGranterWhoWroteAfterItsRead) {
  if (postgres::test::server_url().empty()) {
    if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
  }
  postgres::test::ScratchDatabase scratch("fenra_trust_race");
  std::shared_ptr<const federation::FederationDirectory> dir;
  {
    auto backend = postgres::PostgresBackend::open(scratch.url());
    base::log::Capture quiet;
    postgres::run_migrations(*backend);
    dir = postgres::PostgresDirectory::create(backend);
  }
  const HybridKey first{"granter-1", 0x11};
  const HybridKey second{"granter-2", 0x22};
  put(*dir, first.record());
  put(*dir, second.record());
  put(*dir, admissible("subject-a"));

  int interleaved = 0;
  for (const int head_start_ms : {50, 200, 1000, 3000, 8000}) {
    dir->grant_trust(first.grant("subject-a"));
    postgres::PgConnection other = scratch.connect();
    other.exec_script(
        "BEGIN; UPDATE fenralens.federation_keys SET trust_type = 'partnered', "
        "trust_relationship = 'direct', trust_domains = NULL, trusted_by = 'granter-2', "
        "trusted_at = NOW(), expires_at = NULL WHERE key_id = 'subject-a'");
    std::optional<std::string> refused;
    std::thread revoker([&] {
      try {
        dir->revoke_trust(first.revoke("subject-a"));
      } catch (const FederationError& error) {
        refused = error.what();
      }
    });
    // Until the revocation waits on the row (or the head start has passed).
    postgres::PgConnection watcher = scratch.connect();
    test_support::eventually(
        [&] {
          return watcher
                     .exec("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                           "current_database() AND wait_event_type = 'Lock'")
                     .int64(0, 0) > 0;
        },
        std::chrono::milliseconds(head_start_ms));
    other.exec_script("COMMIT");
    revoker.join();

    const std::optional<records::TrustRow> row = dir->lookup_trust("subject-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->trusted_by, "granter-2");
    EXPECT_EQ(row->expires_at, std::nullopt) << "head start " << head_start_ms << " ms";
    if (refused) {
      EXPECT_NE(refused->find("granter-1 may not revoke it"), std::string::npos) << *refused;
      continue;
    }
    ++interleaved;
    break;
  }
  EXPECT_EQ(interleaved, 1) << "the revocation never read before the second grant landed";
}

}  // namespace
}  // namespace fenra::store::test
