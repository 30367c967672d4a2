// What a newly built engine starts and does not wait for, on a SQLite file, an in-memory SQLite
// store and PostgreSQL: the post-quantum sweep completes the rows an older run stored with only
// their Ed25519 half, the audit self-check reports a tampered chain, and a second construction
// on the live engine starts neither again.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/tests/audit/audit_entries.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/audit/audit_service.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/postgres/audit/audit_rows.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/audit/audit_rows.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both envelopes already have sorted keys and no whitespace, so their text equals its RFC 8785
// form. The same constant is planted in the row and later passed to signed_by_node, so the two
// sides cannot drift apart.
constexpr std::string_view kEnvelope = R"({"dimension":"d","subject":"s"})";
constexpr std::string_view kRevocationEnvelope = R"({"revocation_id":"rev-1","why":"lost"})";

// Each value selects a DSN in SetUp. The two durable ones also get planted rows, which the
// in-memory one cannot have.
enum class Store { kSqliteFile, kSqliteMemory, kPostgres };

// The result becomes the suffix of the test's name, as in .../SqliteFile. GoogleTest wants these
// suffixes unique and made of letters, digits and underscores.
std::string store_name(const testing::TestParamInfo<Store>& info) {
  switch (info.param) {
    case Store::kSqliteFile:
      return "SqliteFile";
    case Store::kSqliteMemory:
      return "SqliteMemory";
    case Store::kPostgres:
      return "Postgres";
  }
  return "";
}

// A classical signature in the stored form: any 64 bytes, padded base64.
std::string classical_signature() {
  // The seed is fixed and Ed25519 signing is deterministic, so every call returns the same text.
  // signed_by_node relies on this: it calls the function again instead of reading the planted half
  // back.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  // The signed text has nothing to do with the envelopes. The rows are still expected to be
  // completed, so the tests treat the Ed25519 half purely as bytes that the post-quantum half
  // covers.
  const std::string_view message = "stored half";
  return base::base64_encode(crypto::ed25519_keypair_from_seed(seed).sign(
      {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}));
}

// The order within a test matters: SetUp fixes dsn_, plant_previous_run fills the store, an engine
// is opened from config(), finish() waits for its tasks, and after that the rows and log lines are
// read. GoogleTest builds a new fixture for each test, so no store is shared between tests.
class StartupTasks : public EngineDataDirTest, public testing::WithParamInterface<Store> {
 protected:
  StartupTasks() : EngineDataDirTest("startup_tasks_") {}

  void SetUp() override {
    // The check comes before the base setup and before the scratch database is created, and
    // applies to the PostgreSQL parameter alone; the SQLite variants need no server.
    if (GetParam() == Store::kPostgres) REQUIRE_SERVER();
    EngineDataDirTest::SetUp();
    switch (GetParam()) {
      case Store::kSqliteFile:
        dsn_ = "sqlite:///" + (dir_ / "node.db").string();
        break;
      case Store::kSqliteMemory:
        dsn_ = "sqlite::memory:";
        break;
      case Store::kPostgres:
        pg_.emplace("fenra_startup");
        dsn_ = pg_->url();
        break;
    }
  }

  // True when rows written before the engine opens are still there for it to find. An in-memory
  // SQLite database ends with its connection, so nothing can be planted ahead of the engine.
  bool durable() const { return GetParam() != Store::kSqliteMemory; }

  // Reads dsn_, so it is usable after SetUp and not before. Passing false asks for an identity
  // without the ML-DSA-65 half.
  EngineConfig config(bool with_pqc = true) const { return identity_config(dsn_, with_pqc); }

  // What an older run left in a durable store: an attestation and a revocation with only their
  // Ed25519 half, and a tenant's audit chain of three entries whose second was rewritten.
  void plant_previous_run() {
    const std::string sig = classical_signature();
    const audit::test::Actor actor(7);
    // Callers must check durable() first: the else branch assumes PostgreSQL and dereferences pg_,
    // which is empty for the in-memory store.
    if (GetParam() == Store::kSqliteFile) {
      // This handle is local to the block, so it is released before the test opens an engine on
      // the same file.
      auto backend = store::sqlite::open(dsn_, false);
      // The rows' signer: a registered key, itself complete.
      records::KeyRecord signer = store::sqlite::key_test::key_record("k-a");
      // With the key, the signature and the completion time all filled in, the sweep has nothing
      // to do for this record. That is why the test expects scanned=2 and keys_signed=0, not a
      // third row.
      signer.pubkey_ml_dsa_65_base64 = "pq-key";
      signer.scrub_signature_pqc = "pq-sig";
      signer.pqc_completed_at = signer.scrub_timestamp;
      store::sqlite::key_test::seed(*backend, signer);
      backend->run_writer_task([&](store::sqlite::Connection& db) {
        // The column list leaves out scrub_signature_pqc and pqc_completed_at, the two values that
        // completion() later expects to be filled. Naming them here would make the row look
        // finished.
        db.prepare_uncached(
              "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
              "attested_key_id, attestation_type, weight, asserted_at, attestation_envelope, "
              "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
              "persist_row_hash, subject_key_ids, cohort_scope, tier, additional_scrubs, "
              "admitted_at) VALUES ('att-1', 'k-a', 'k-b', 'scores', 0.5, "
              "'2026-01-01T00:00:00+00:00', ?1, X'ab01', ?2, 'k-a', '2026-01-01T00:00:00+00:00', "
              "'h', '[]', 'federation', 'federation', '[]', '2026-01-01T00:00:00+00:00')")
            .bind(1, kEnvelope)
            .bind(2, sig)
            .run();
        // Incomplete in the same way as the attestation, and it carries the same Ed25519 half. The
        // different envelope is what tells the two expected signatures apart.
        db.prepare_uncached(
              "INSERT INTO federation_revocations (revocation_id, revoked_key_id, "
              "revoking_key_id, revoked_at, effective_at, revocation_envelope, "
              "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
              "persist_row_hash, admitted_at, revoked_key_sha256_ed25519_raw) VALUES ('rev-1', "
              "'k-b', 'k-a', '2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00', ?1, "
              "X'0aff', ?2, 'k-a', '2026-01-02T00:00:00+00:00', 'h', "
              "'2026-01-02T00:00:00+00:00', ?3)")
            .bind(1, kRevocationEnvelope)
            .bind(2, sig)
            .bind(3, std::string(64, 'c'))
            .run();
      });
      // The chain has to be written through the service first, so that its hashes are right, and
      // altered afterwards with plain SQL.
      write_tampered_chain(store::sqlite::make_audit_rows(backend), actor);
      backend->run_writer_task([](store::sqlite::Connection& db) {
        // Only the payload changes while the stored entry_hash stays, so recomputing the hash of
        // entry 2 gives a different value. The expected report is therefore a single
        // EntryHashMismatch at sequence 2.
        db.execute_batch(
            "UPDATE fenralens_audit_log SET payload = '{\"n\":99}' WHERE sequence_number = 2");
      });
    } else {
      auto backend = store::postgres::PostgresBackend::open(dsn_);
      // The tables must exist before the inserts below, which go straight to the scratch database
      // over separate connections.
      store::postgres::run_migrations(*backend);
      // The rows' signer: a registered key, itself complete.
      const std::string key = "k-a";
      pg_->connect().exec_script(
          "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, "
          "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
          "registration_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
          "persist_row_hash, admitted_at) VALUES ('k-a', 'pk', 'pq-key', 'hybrid', 'node', "
          "'ref-1', '2026-01-01Z', '{}', '\\x00ff', 'sig', 'pq-sig', 'k-a', '2026-01-01Z', "
          "'2026-01-01Z', 'h', '2026-01-01Z')");
      // $1 is used twice, as the attesting key and as the scrub key, so the key is passed once.
      // The two post-quantum columns are again left out.
      pg_->connect().exec(
          "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
          "attested_key_id, attestation_type, weight, asserted_at, attestation_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, admitted_at) VALUES ('att-1', $1, 'k-b', 'scores', 0.5, "
          "'2026-01-01T00:00:00Z', $2, '\\xab01', $3, $1, '2026-01-01T00:00:00Z', 'h', "
          "'2026-01-01T00:00:00Z')",
          {key, std::string(kEnvelope), sig});
      pg_->connect().exec(
          "INSERT INTO fenralens.federation_revocations (revocation_id, revoked_key_id, "
          "revoking_key_id, revoked_at, effective_at, revocation_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, admitted_at, revoked_key_sha256_ed25519_raw) VALUES ('rev-1', "
          "'k-b', $1, '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z', $2, '\\x0aff', $3, $1, "
          "'2026-01-02T00:00:00Z', 'h', '2026-01-02T00:00:00Z', $4)",
          {key, std::string(kRevocationEnvelope), sig, std::string(64, 'c')});
      write_tampered_chain(store::postgres::make_audit_rows(backend), actor);
      // The same rewrite as on SQLite: the payload is replaced and the stored hash is left alone.
      pg_->connect().exec_script(
          "UPDATE fenralens.audit_log SET payload = '{\"n\":99}'::jsonb WHERE sequence_number = 2");
    }
  }

  // The chain is intact when this returns, whatever the name suggests; the caller then rewrites
  // the second entry by its sequence number. The service takes over the rows handle, and the
  // entries are appended in the order n = 1, 2, 3.
  static void write_tampered_chain(std::shared_ptr<store::AuditRows> rows,
                                   const audit::test::Actor& actor) {
    const audit::AuditService service(std::move(rows));
    for (int n = 1; n <= 3; ++n) actor.record_next(service, "tenant-a", n);
  }

  // (scrub_signature_pqc, pqc_completed_at) of one row, as stored.
  std::pair<std::optional<std::string>, std::optional<std::string>> completion(
      const std::string& table, const std::string& id_column, const std::string& id) const {
    // Table and column names cannot be bound as parameters, so they are spliced into the text, and
    // callers pass literals. The id is bound.
    const std::string sql = "SELECT scrub_signature_pqc, pqc_completed_at FROM " + table +
                            " WHERE " + id_column + " = ";
    if (GetParam() == Store::kSqliteFile) {
      // Opens the file anew, so the values come from what was written to disk and not from the
      // engine's memory. Call it after finish(), when the sweep has ended.
      auto backend = store::sqlite::open(dsn_, false);
      return backend->run_writer_task([&](store::sqlite::Connection& db) {
        auto s = db.prepare_uncached(sql + "?1");
        s.bind(1, id);
        // An EXPECT is used because a fatal assertion needs a function returning void, and this
        // lambda returns the pair.
        EXPECT_TRUE(s.step());
        return std::make_pair(s.column_optional_text(0), s.column_optional_text(1));
      });
    }
    // The cast to text lets both stores return the time in the same optional string type; a NULL
    // becomes an empty optional.
    const auto r =
        pg_->connect().exec("SELECT scrub_signature_pqc, pqc_completed_at::text FROM fenralens." +
                                table + " WHERE " + id_column + " = $1",
                            {id});
    return {r.opt_text(0, 0), r.opt_text(0, 1)};
  }

  // The node's ML-DSA-65 signature over the envelope's RFC 8785 bytes and the classical half.
  static bool signed_by_node(const std::string& pqc_b64, std::string_view envelope,
                             const records::LocalSigner& signer) {
    // Canonicalizing first makes the check independent of how a store formats JSON. For kEnvelope
    // the message is 31 bytes of JSON followed by the 64 raw signature bytes, 95 in all.
    std::string message = base::json::jcs_canonicalize(base::json::parse(envelope));
    const std::vector<std::uint8_t> classical = base::base64_decode(classical_signature());
    message.append(classical.begin(), classical.end());
    // The signer must have a post-quantum half, because the optional is dereferenced unchecked.
    // The caller gets it from an engine opened with config(), which asks for one.
    const std::vector<std::uint8_t> key = base::base64_decode(*signer.local_pqc_public_key_b64());
    const std::vector<std::uint8_t> sig = base::base64_decode(pqc_b64);
    // The length is tested first because building a fixed-size span from a vector of another size
    // is undefined behaviour; && then skips the verification.
    return key.size() == crypto::kMlDsa65VerifyingKeyBytes &&
           crypto::mldsa65_verify(
               std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(key.data(),
                                                                                key.size()),
               {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, sig);
  }

  // The engine-target events whose message starts with one of the start-up tasks' texts.
  static std::vector<std::string> task_lines(const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const base::log::Event& e : capture.events()) {
      if (e.target != "fenra_persist::engine") continue;
      // The words are searched for anywhere in the message, since the texts have a fenra-persist
      // prefix in front of them. One filter covers the summary lines and the per-break warning.
      if (e.message.find("audit") != std::string::npos ||
          e.message.find("PQC sweep") != std::string::npos) {
        out.push_back(base::log::render(e));
      }
    }
    return out;
  }

  // Closes the engine, drops the last handle and waits until its runtime, and with it every
  // task it ran, is gone.
  static void finish(EngineHandle handle) {
    // The handle is moved into an inner block so that it is destroyed before the wait begins. The
    // parameter itself would otherwise keep the engine alive while the function waits for its
    // teardown.
    handle.close(true);
    { EngineHandle last = std::move(handle); }
    // Reading rows or log lines without this wait would race with the tasks. A timeout ends this
    // helper and marks the test failed, but does not return from the calling test.
    ASSERT_TRUE(wait_for_teardowns(30s));
  }

  std::string dsn_;
  // Engaged for PostgreSQL alone, and kept as a member so the database outlasts the engines opened
  // in the test body.
  std::optional<store::postgres::test::ScratchDatabase> pg_;
};

// Both tasks run once for the new engine and never for the handle a second construction returns;
// on a durable store they find what the previous run left.
TEST_P(StartupTasks, SweepAndSelfCheckRunOncePerEngineAndReportWhatTheyFound) {
  if (durable()) plant_previous_run();
  // Starts after the planting, so that events from writing the old rows are not captured, and
  // before the engine opens, so that no event of its tasks is missed.
  base::log::Capture capture;
  // Shared ownership keeps the signer usable after the engine is gone; its public key is needed to
  // check the stored signatures.
  std::shared_ptr<const records::LocalSigner> signer;
  {
    EngineConfig first_config = config();
    // The unit is decimal: 5 MB must come out as 5000000 bytes in the replication config read
    // below.
    first_config.max_cache_bytes = "5 MB";
    EngineHandle first = EngineHandle::open(first_config);
    {
      // The same identity with other cache settings: a handle on the live engine, whose
      // settings stay those it was built with.
      EngineConfig again = config();
      again.cache_mode = "proxy";
      EngineHandle second = EngineHandle::open(again);
      // Equal addresses show that both handles lead to one engine, not to two with equal settings.
      EXPECT_EQ(&first.parts(), &second.parts());
      // The config is read under its mutex. The lock is declared after the second handle, so it is
      // released before that handle goes away.
      std::shared_lock lock(second.parts().replication->mutex);
      EXPECT_EQ(second.parts().replication->config.storage_budget_bytes, 5000000u);
      EXPECT_EQ(second.parts().replication->config.sweep_interval_seconds, 60u);
    }
    signer = first.parts().local_signer;
    ASSERT_NE(signer, nullptr);
    // The second handle has already ended with its block, so this one is the last and the teardown
    // can complete.
    finish(std::move(first));
  }
  if (durable()) {
    for (const auto& [table, column, id, envelope] :
         {std::tuple{"federation_attestations", "attestation_id", "att-1", kEnvelope},
          std::tuple{"federation_revocations", "revocation_id", "rev-1", kRevocationEnvelope}}) {
      SCOPED_TRACE(id);
      const auto [pqc, completed_at] = completion(table, column, id);
      // Must stop the test when the signature is missing, because the next line dereferences it.
      ASSERT_TRUE(pqc);
      EXPECT_TRUE(signed_by_node(*pqc, envelope, *signer));
      EXPECT_TRUE(completed_at);
    }
  }
  std::vector<std::string> lines = task_lines(capture);
  // The two tasks log in no fixed order, so the lines are sorted before comparing. INFO sorts
  // before WARN, and "fenra-persist v" before "fenra-persist:" because a space sorts before a
  // colon.
  std::sort(lines.begin(), lines.end());
  const std::string sweep =
      "INFO fenra_persist::engine: fenra-persist v0.3.2: cold-path PQC sweep on init complete ";
  if (durable()) {
    // The two scanned rows are one attestation and one revocation. The self-check adds a warning
    // for the break itself and a summary with the totals.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         sweep + "scanned=2 signed=2 failed=0 keys_signed=0 "
                                 "attestations_signed=1 revocations_signed=1",
                         "WARN fenra_persist::engine: fenra-persist: audit chain break "
                         "tenant_id=tenant-a at_sequence=2 reason=\"EntryHashMismatch: "
                         "entry_hash at seq 2 does not match canonical-bytes derivation\"",
                         "WARN fenra_persist::engine: fenra-persist: boot audit self-check found "
                         "chain breaks tenants=1 breaks=1",
                     }));
  } else {
    // An empty store still yields one line from each task, with zero counts.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         sweep + "scanned=0 signed=0 failed=0 keys_signed=0 attestations_signed=0 "
                                 "revocations_signed=0",
                         "INFO fenra_persist::engine: fenra-persist: boot audit self-check passed "
                         "tenants=0 entries_walked=0",
                     }));
  }
}

// The sweep needs an ML-DSA-65 half and the caller's consent; the self-check runs regardless.
TEST_P(StartupTasks, NoSweepWithoutAPostQuantumHalfOrWhenTurnedOff) {
  struct Case {
    std::string name;
    // A function instead of a ready config, so each case builds its own when its turn comes.
    std::function<EngineConfig()> config;
  };
  const std::vector<Case> cases = {
      {"no identity",
       [&] {
         // Starts from the identity without a post-quantum half and then removes the key id and
         // path too, which leaves no identity at all.
         EngineConfig c = config(false);
         c.local_key_id.reset();
         c.local_key_path.reset();
         return c;
       }},
      {"Ed25519 identity only", [&] { return config(false); }},
      {"sweep turned off",
       [&] {
         // Here the post-quantum half is present, so the switch alone must keep the sweep from
         // running.
         EngineConfig c = config(true);
         c.pqc_sweep_on_init = false;
         return c;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps the lines of the previous engine out of the count.
    base::log::Capture capture;
    finish(EngineHandle::open(c.config()));
    const std::vector<std::string> lines = task_lines(capture);
    // One line means both that the self-check ran and that the sweep logged nothing. The assertion
    // is fatal because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].find("boot audit self-check passed") != std::string::npos) << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StartupTasks,
                         testing::Values(Store::kSqliteFile, Store::kSqliteMemory,
                                         Store::kPostgres),
                         store_name);

}  // namespace
}  // namespace fenra::engine
