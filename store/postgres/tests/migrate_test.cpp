// The PostgreSQL migration phase and the shard-key backfill, against the server that
// scripts/with-postgres starts (FENRA_TEST_POSTGRES_URL). Each test works in a database of its
// own, so tests may run in parallel.

#include "fenra/store/postgres/migrate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "backfill.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/common/trace_columns.hpp"
#include "fenra/testing/scoped_env.hpp"

namespace fenra::store::postgres {
namespace {

using test::server_url;

// An empty scratch database of one test. url(spelling) is another spelling of the same database: the
// phase keys its once-per-process memory on the exact text, so each spelling migrates (checks
// the history) afresh.
class MigrationDatabase {
 public:
  // The database starts without any tables, so a test decides for itself when, and with which list
  // of migrations, the phase first runs.
  explicit MigrationDatabase(const std::string& tag)
      : db_(test::kEmptyDatabase, "fenra_mig_" + tag) {}
  // application_name labels the session without changing which database is reached. Since a
  // spelling brings the "?" with it, a caller that appends further parameters with "&" has to pass
  // a non-empty one.
  std::string url(const std::string& spelling = "") const {
    return spelling.empty() ? db_.url() : db_.url() + "?application_name=" + spelling;
  }
  PgConnection connect() const { return db_.connect(); }

 private:
  test::ScratchDatabase db_;
};

using fenra::test_support::ScopedEnv;

// A file that does not exist yields an empty vector, so a log that was never written shows up as a
// wrong line count.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Versions 1, 3 and 4 become "1,3,4", and an empty list becomes an empty string, matching the
// applied_versions field of the timing log.
std::string joined_versions(std::span<const EmbeddedMigration> migrations) {
  std::string out;
  for (const auto& m : migrations) out += (out.empty() ? "" : ",") + std::to_string(m.version);
  return out;
}

// ---- settings and texts --------------------------------------------------------------------

TEST(MigrationSettings, LockTimeoutFallsBackOnlyWhenAbsentBlankOrNotUtf8) {
  struct Case {
    std::optional<std::string> env;
    std::string setting;
  };
  // Blank text and bytes that are not UTF-8 count as absent. Anything else is passed on exactly as
  // given, so " 0 " keeps its spaces although "  \t" is replaced by the default.
  const std::vector<Case> cases = {
      {std::nullopt, "120s"}, {"", "120s"},   {"  \t", "120s"}, {"\xff\xfe", "120s"},
      {"30s", "30s"},         {" 0 ", " 0 "}, {"0", "0"},       {" 5s", " 5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    EXPECT_EQ(migration_lock_timeout_setting(c.env), c.setting);
  }
}

TEST(MigrationSettings, LockWaitIsUnsignedDecimalWithOptionalPlusElse600) {
  struct Case {
    std::optional<std::string> env;
    std::uint64_t secs;
  };
  // Surrounding blanks are dropped here, so " 45 " is 45. 18446744073709551615 is the largest
  // 64-bit value and is accepted, while the twenty nines exceed it and fall back to 600 instead of
  // wrapping. Zero is a real value and not a fallback.
  const std::vector<Case> cases = {
      {std::nullopt, 600},
      {"", 600},
      {"-5", 600},
      {"abc", 600},
      {"99999999999999999999", 600},
      {"++3", 600},
      {"3s", 600},
      {"+30", 30},
      {" 45 ", 45},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    EXPECT_EQ(migration_lock_wait_secs(c.env), c.secs);
  }
}

TEST(MigrationTexts, LockTimeoutNamesTheKeyInHexAndItsLowHalfInDecimal) {
  // The low 32 bits of 0x66656e7261707372 are 0x61707372, which is 1634759538. PostgreSQL lists a
  // 64-bit advisory key in pg_locks as two halves with the low one in objid, so the hint in the
  // message needs this number and not the whole key.
  EXPECT_EQ(static_cast<std::uint32_t>(kMigrationLockId), 1634759538u);
  EXPECT_EQ(migration_lock_timeout_text(kMigrationLockId, 2),
            "migration advisory lock 0x66656e7261707372 not acquired after 2s (another occurrence "
            "is migrating this database, or a holder is stuck); nothing was written — retry, or "
            "find the holder with `SELECT * FROM pg_locks WHERE locktype = 'advisory' AND objid "
            "= 1634759538`");
}

TEST(MigrationTexts, V070RepairTouchesOnlyTheOldChecksumOfItsTable) {
  // The flag selects the history table together with its own pair of checksums. The WHERE clause
  // requires the old checksum, so running the statement again, or on a history holding some other
  // value, changes nothing.
  EXPECT_EQ(v070_repair_statement(true),
            "UPDATE fenra_persist_schema_history SET checksum = '15706685101112936341' WHERE "
            "version = 70 AND name = 'mrg_018_at_rest_blob_key_grants' AND checksum = "
            "'10440797932346982783'");
  EXPECT_EQ(v070_repair_statement(false),
            "UPDATE fenra_schema_history SET checksum = '7163486563775091993' WHERE version = 70 "
            "AND name = 'mrg_018_at_rest_blob_key_grants' AND checksum = '13308137435046530964'");
}

TEST(MigrationTexts, ErrorRuleBracketsTheServerCodeOnlyWhenThereIsOne) {
  // The server code appears in the text and is also kept as sqlstate(). An error that never
  // reached the server has neither, and the brackets go away with it.
  const StoreError with = migration_error("migrations", PgError("boom", "55P03"));
  EXPECT_STREQ(with.what(), "migration: migrations: [55P03] boom");
  EXPECT_EQ(with.sqlstate(), "55P03");
  const StoreError without = migration_error("set lock_timeout", PgError("link down"));
  EXPECT_STREQ(without.what(), "migration: set lock_timeout: link down");
  EXPECT_FALSE(without.sqlstate().has_value());
}

TEST(EmbeddedMigrations, AreAscendingAndNamedByThreeDigitVersions) {
  const auto list = embedded_migrations();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().version, 1);
  EXPECT_EQ(migration_display(list.front().version, list.front().name), "V001__trace_events");
  // The comparison is strict, so two migrations sharing a version fail here as well. The phase
  // tests index this list against an ordered history and depend on the order.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].version, list[i].version);
}

// ---- the phase against a server ------------------------------------------------------------

TEST(MigrationPhase, FreshDatabaseMigratesOnceAndLaterRunsApplyNothing) {
  REQUIRE_SERVER();
  MigrationDatabase db("fresh");
  // The {pid} placeholder is replaced by the process id, which is why the file is looked for under
  // the name built below.
  const std::string log = ::testing::TempDir() + "fresh-timing-{pid}.jsonl";
  const std::string log_file =
      ::testing::TempDir() + "fresh-timing-" + std::to_string(::getpid()) + ".jsonl";
  // Phases add lines to the log, so a file left by an earlier process with the same id would spoil
  // the line count.
  std::filesystem::remove(log_file);
  ScopedEnv timing("FENRA_PERSIST_MIGRATION_TIMING_LOG", log);

  run_migrations(*PostgresBackend::open(db.url()));

  const auto list = embedded_migrations();
  PgConnection check = db.connect();
  PgResult history = check.exec(
      "SELECT version, name, checksum FROM fenra_persist_schema_history ORDER BY version");
  // Both sides are ordered by version, so row i belongs to list[i]. The assertion stops the loop
  // from indexing past the end when the counts differ.
  ASSERT_EQ(history.rows(), static_cast<int>(list.size()));
  for (int row = 0; row < history.rows(); ++row) {
    const EmbeddedMigration& m = list[row];
    EXPECT_EQ(history.int32(row, 0), m.version);
    EXPECT_EQ(history.text(row, 1), m.name);
    // The history keeps the checksum as decimal text, so the computed number is converted before
    // comparing.
    EXPECT_EQ(history.text(row, 2),
              std::to_string(store::migration_checksum(m.version, m.name, m.script)));
  }

  // Another spelling checks the history again and applies nothing; the same spelling again
  // skips the DDL altogether.
  run_migrations(*PostgresBackend::open(db.url("second")));
  // The level is lowered to debug so that the skip message reaches the capture, and restored right
  // after for the tests that follow in this process.
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  run_migrations(*PostgresBackend::open(db.url()));
  base::log::set_level(base::log::Level::kInfo);

  const std::vector<std::string> lines = read_lines(log_file);
  // Three runs but two lines: the third used a URL this process had already completed, and a
  // skipped phase logs no timing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"backend\":\"postgres\""), std::string::npos) << lines[0];
  // The expected text includes the closing quote and brace, so a list with additional versions
  // after the last one would not match.
  EXPECT_NE(lines[0].find("\"applied_count\":" + std::to_string(list.size()) +
                          ",\"applied_versions\":\"" + joined_versions(list) + "\"}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"applied_count\":0,\"applied_versions\":\"\"}"), std::string::npos)
      << lines[1];
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) messages.push_back(event.message);
  // The complete list of messages is compared, so the skipped run may log this and nothing else.
  EXPECT_EQ(messages, std::vector<std::string>{
                          "fenra-persist: migration phase already completed in this process for "
                          "this database — skipping the DDL (FenraPersist#559)"});
  EXPECT_EQ(check.exec("SELECT count(*) FROM fenra_persist_schema_history").int64(0, 0),
            static_cast<std::int64_t>(list.size()));
  std::filesystem::remove(log_file);
}

TEST(MigrationPhase, RefusesAChangedOrUnknownRecordedMigrationAndRollsBackAFailingOne) {
  REQUIRE_SERVER();
  MigrationDatabase db("refuse");
  run_migrations(*PostgresBackend::open(db.url()));
  const auto shipped = embedded_migrations();
  const std::vector<EmbeddedMigration> base(shipped.begin(), shipped.end());

  std::vector<EmbeddedMigration> changed = base;
  // Version and name stay the same while the script, and with it the checksum, changes. That is
  // the mismatch the history check has to find.
  changed[1].script = "-- edited after release\n";
  // Leaving out the newest migration makes the database's history contain a version the list no
  // longer knows.
  std::vector<EmbeddedMigration> dropped(base.begin(), base.end() - 1);
  std::vector<EmbeddedMigration> failing = base;
  // Above every shipped version, so that it is the one pending migration.
  const int broken = base.back().version + 1;
  // The CREATE TABLE succeeds before the division fails, so there is something to roll back, which
  // the check for half_made at the end relies on.
  failing.push_back({broken, "broken", "CREATE TABLE fenralens.half_made (a int); SELECT 1/0;"});
  // A version below the newest applied one that this database never ran: what a database
  // migrated by an earlier build meets when a lower version ships later. The refusal names it.
  std::vector<EmbeddedMigration> lower = base;
  const int unused = base[0].version + 1;
  // Guards the choice of `unused`. With a first version of 1 it is 2, and if 2 were shipped the
  // case would test a duplicate instead of a late arrival.
  ASSERT_LT(unused, base[1].version);
  // Inserted at index 1 so that the list stays ascending and the missing version is its only
  // irregularity.
  lower.insert(lower.begin() + 1, {unused, "shipped_later", "CREATE TABLE fenralens.late (a int);"});

  const std::string last = migration_display(base.back().version, base.back().name);
  const std::string second = migration_display(base[1].version, base[1].name);
  struct Case {
    std::string spelling;
    const std::vector<EmbeddedMigration>* list;
    std::string text;
    std::optional<std::string> sqlstate;
  };
  // An sqlstate is expected in the failing case alone, because the other three are refused by
  // comparing the list with the history, without a statement failing on the server.
  const std::vector<Case> cases = {
      {"changed", &changed,
       "migration: migrations: applied migration " + second + " is different than filesystem one " +
           second,
       std::nullopt},
      {"dropped", &dropped,
       "migration: migrations: migration " + last + " is missing from the filesystem",
       std::nullopt},
      {"out_of_order", &lower,
       "migration: migrations: found migration on file system " +
           migration_display(unused, "shipped_later") + " not applied",
       std::nullopt},
      {"failing", &failing,
       "migration: migrations: [22012] error applying migration " +
           migration_display(broken, "broken") + ": ERROR:  division by zero",
       "22012"},
  };
  // Each case has its own spelling because the plain URL already completed above; reusing it would
  // skip the phase, and no refusal could happen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    try {
      run_migrations(*PostgresBackend::open(db.url(c.spelling)), *c.list);
      ADD_FAILURE() << "expected a refusal";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.kind(), StoreError::Kind::kMigration);
      EXPECT_STREQ(error.what(), c.text.c_str());
      EXPECT_EQ(error.sqlstate(), c.sqlstate);
    }
  }
  // The failing migration left neither its table nor its history row, and every refusal left the
  // advisory lock free.
  PgConnection check = db.connect();
  // to_regclass returns NULL for an unknown relation instead of raising an error, so the query
  // gives a plain false when the table is absent.
  EXPECT_FALSE(check.exec("SELECT to_regclass('fenralens.half_made') IS NOT NULL").boolean(0, 0));
  EXPECT_FALSE(check.exec("SELECT to_regclass('fenralens.late') IS NOT NULL").boolean(0, 0));
  EXPECT_EQ(check
                .exec("SELECT count(*) FROM fenra_persist_schema_history WHERE version = $1::int4",
                      {broken})
                .int64(0, 0),
            0);
  // The try variant answers false instead of waiting when another session holds the lock, so a
  // lock leaked by one of the refusals fails the test rather than hanging it.
  EXPECT_TRUE(
      check.exec("SELECT pg_try_advisory_lock($1::int8)", {kMigrationLockId}).boolean(0, 0));
}

// What ships above every version an earlier release applied (tables a lower version never
// shipped, indexes added later) reaches a database that release migrated on its next open,
// where a lower version would meet the out-of-order refusal. One case per earlier release: its
// newest version, the versions its next open applies first, and the relations they create.
TEST(MigrationPhase, ADatabaseOfAnEarlierReleaseTakesWhatShipsAboveIt) {
  REQUIRE_SERVER();
  // first_applied is just the beginning of what the next open applies. For 991 it lists 992 to
  // 995, although the versions after those are applied in the same run.
  const struct {
    int earlier_newest;
    std::string first_applied;
    std::vector<const char*> relations;
  } releases[] = {
      {991,
       "992,993,994,995",
       {"fenralens.trace_events_factor_rollup_1h", "fenralens.trace_events_factor_rollup_meta",
        "fenralens_derived.calibration_bundles", "fenralens.edge_detection_events",
        "fenralens.blackhole_rules", "fenralens.federation_stream_delivery_receipts",
        "fenralens.content_aggregation"}},
      {995,
       "996",
       {"fenralens.federation_attestations_local_tier_id_bytes",
        "fenralens.federation_attestations_id_bytes",
        "fenralens.federation_attestations_narrow_id_bytes"}},
      {996, "997", {"fenralens.retention_policies"}},
      {997,
       "998",
       {"fenralens.service_correlations", "fenralens.incident_records", "fenralens.ledger_heads",
        "fenralens.audit_archives", "public.fenralens_pseudonyms", "doveverer.contributions",
        "fenralens.doveverer_consent_sla_watch"}},
      {998,
       "999",
       {"fenralens.federation_identity_occurrences_by_occurrence_all",
        "fenralens.federation_identity_occurrences_by_occurrence_live",
        "ruvevavuza.tsdb_summary_level_metric_period", "ruvevavuza.telemetry_expires",
        "ruvevavuza.consolidation_locks_locked_at", "fenralens_secrets.access_log_secret_uuid",
        "fenralens_secrets.access_log_trace_id"}},
      {999,
       "1000",
       {"fenralens_derived.detection_events_body_sha256",
        "fenralens_derived.detection_events_detector_ts",
        "fenralens_derived.detection_events_erased_at"}},
      {1000, "1001", {"fenralens.federation_attestations_attested_type"}},
      {1001, "1002", {"fenralens.encrypted_kv"}},
  };
  const auto shipped = embedded_migrations();
  for (const auto& release : releases) {
    SCOPED_TRACE(release.earlier_newest);
    // Created anew in each pass and dropped at its end, so one release's tables cannot satisfy the
    // checks of the next.
    MigrationDatabase db("earlier");
    std::vector<EmbeddedMigration> earlier;
    std::string later;
    // Splits the shipped list at the release. For 1000, versions up to 1000 go into the first run,
    // and `later` begins with "1001,1002".
    for (const auto& m : shipped) {
      if (m.version <= release.earlier_newest) {
        earlier.push_back(m);
      } else {
        later += (later.empty() ? "" : ",") + std::to_string(m.version);
      }
    }
    // Run under its own spelling so that the plain URL is not yet marked as completed and the
    // second run really checks the history.
    run_migrations(*PostgresBackend::open(db.url("earlier")), earlier);
    PgConnection check = db.connect();
    auto exists = [&](const char* relation) {
      return check.exec(std::string("SELECT to_regclass('") + relation + "') IS NOT NULL")
          .boolean(0, 0);
    };
    // The relations must be missing first; otherwise finding them afterwards would say nothing
    // about the second run.
    for (const char* relation : release.relations) EXPECT_FALSE(exists(relation)) << relation;

    run_migrations(*PostgresBackend::open(db.url()));
    // The versions recorded above the release are joined in the same comma form as `later`, so one
    // comparison covers missing, extra and unexpected versions.
    EXPECT_EQ(check
                  .exec("SELECT string_agg(version::text, ',' ORDER BY version) FROM "
                        "fenra_persist_schema_history WHERE version > $1::int4",
                        {release.earlier_newest})
                  .text(0, 0),
              later);
    // Compares just the leading part, so a migration added after these does not break the entries
    // for older releases.
    EXPECT_EQ(later.substr(0, release.first_applied.size()), release.first_applied);
    for (const char* relation : release.relations) EXPECT_TRUE(exists(relation)) << relation;
  }
}

// A database at 998 holds rows in every table whose shape 999 settles; they come through the
// renames, the narrower resolution column and the new default with their values, and the old
// index names are gone.
TEST(MigrationPhase, SettlingTheTableShapesKeepsTheStoredRows) {
  REQUIRE_SERVER();
  MigrationDatabase db("settled");
  std::vector<EmbeddedMigration> earlier;
  for (const auto& m : embedded_migrations()) {
    // Stopping at 998 leaves the tables in the shape they had before 999, so the inserts below use
    // the columns and defaults of that time.
    if (m.version <= 998) earlier.push_back(m);
  }
  run_migrations(*PostgresBackend::open(db.url("earlier")), earlier);
  PgConnection sql = db.connect();
  sql.exec(
      "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
      "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
      "VALUES ('k-1', 'pk', 'hybrid', 'agent', 'ref', now(), '{}', '\\x00', 's', 'k-1', now(), "
      "'h', now())");
  // Two rows with resolutions 7 and 0, so that the narrowing is checked on zero as well as on an
  // ordinary value.
  sql.exec(
      "INSERT INTO fenralens.federation_location_proofs (subject_key_id, cell_id, "
      "cell_resolution, asserted_at, persist_row_hash, admitted_at) VALUES ('k-1', "
      "'872830828ffffff', 7, '2026-01-01T00:00:00Z', 'p', now()), ('k-1', '8029fffffffffff', 0, "
      "'2026-01-02T00:00:00Z', 'q', now())");
  // The second observation takes the default the table had at 998.
  sql.exec(
      "INSERT INTO ruvevavuza.telemetry_metrics (metric_id, metric_name, tenant_id, value, "
      "labels, observed_at, expires_at) VALUES ('00000000-0000-4000-8000-000000000001', 'm', "
      "'t', 1.5, '{\"a\":\"b\"}', now(), now())");
  sql.exec(
      "INSERT INTO ruvevavuza.telemetry_metrics (metric_id, metric_name, tenant_id, value, "
      "observed_at, expires_at) VALUES ('00000000-0000-4000-8000-000000000002', 'm', 't', 2.5, "
      "now(), now())");
  // One secret has a source message and one has NULL, so both forms have to come through the
  // migration.
  sql.exec(
      "INSERT INTO fenralens_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, "
      "salt, nonce, description, sensitivity_level, detected_pattern, source_message_id) VALUES "
      "('00000000-0000-4000-8000-0000000000a1', '\\x01', 'mk', '\\x02', '\\x03', 'd', 'high', "
      "'regex:api_key_v1', 'msg-1'), ('00000000-0000-4000-8000-0000000000a2', '\\x01', 'mk', "
      "'\\x02', '\\x03', 'd', 'low', 'regex:bearer_token', NULL)");
  sql.exec(
      "INSERT INTO fenralens_secrets.access_log (secret_uuid, accessor, operation, success, "
      "trace_id) VALUES ('00000000-0000-4000-8000-0000000000a1', 'svc', 'retrieve', TRUE, "
      "'tr-1')");

  // The plain URL has not been used yet in this test, so the phase runs in full and applies what
  // lies above 998.
  run_migrations(*PostgresBackend::open(db.url()));

  // pg_typeof makes the new column type visible beside the value, so unchanged numbers in an
  // unchanged wide column would still fail.
  EXPECT_EQ(sql.exec("SELECT string_agg(cell_resolution::text || ':' || "
                     "pg_typeof(cell_resolution)::text, ',' ORDER BY asserted_at) FROM "
                     "fenralens.federation_location_proofs")
                .text(0, 0),
            "7:smallint,0:smallint");
  // Stored labels stay as they are, JSON null included; only a new row takes the new default.
  sql.exec(
      "INSERT INTO ruvevavuza.telemetry_metrics (metric_id, metric_name, tenant_id, value, "
      "observed_at, expires_at) VALUES ('00000000-0000-4000-8000-000000000003', 'm', 't', 3.5, "
      "now(), now())");
  // The 2.5 row shows "null", which proves a stored JSON null: with an SQL NULL the concatenation
  // would be NULL and string_agg would leave the row out. The 1.5 row keeps its labels, and the
  // 3.5 row inserted after the migration gets {}.
  EXPECT_EQ(sql.exec("SELECT string_agg(value::text || '=' || labels::text, ',' ORDER BY "
                     "metric_id) FROM ruvevavuza.telemetry_metrics")
                .text(0, 0),
            "1.5={\"a\": \"b\"},2.5=null,3.5={}");
  // coalesce turns the missing message id into "-", because a NULL inside the concatenation would
  // drop the whole row from the aggregate.
  EXPECT_EQ(sql.exec("SELECT string_agg(sensitivity_level || '/' || coalesce(source_message_id, "
                     "'-'), ',' ORDER BY secret_uuid) FROM fenralens_secrets.secrets")
                .text(0, 0),
            "high/msg-1,low/-");
  EXPECT_EQ(sql.exec("SELECT string_agg(accessor || '/' || operation || '/' || trace_id, ',') "
                     "FROM fenralens_secrets.access_log")
                .text(0, 0),
            "svc/retrieve/tr-1");
  // These are the names from before the migration. One that survived would mean an index was added
  // beside the old one instead of replacing it.
  for (const char* gone :
       {"fenralens.federation_identity_occurrences_by_occurrence",
        "fenralens.federation_identity_occurrences_by_occurrence_indefinite",
        "ruvevavuza.telemetry_expiry", "fenralens_secrets.access_log_secret",
        "fenralens_secrets.access_log_trace"}) {
    EXPECT_FALSE(sql.exec(std::string("SELECT to_regclass('") + gone + "') IS NOT NULL")
                     .boolean(0, 0))
        << gone;
  }
}

TEST(MigrationPhase, ConcurrentPhasesOnOneDatabaseSerialiseOnTheAdvisoryLock) {
  REQUIRE_SERVER();
  MigrationDatabase db("race");
  const std::string log_file = ::testing::TempDir() + "race-timing.jsonl";
  // The configured path has no {pid} placeholder this time, and the log then appears with "." and
  // the process id appended.
  const std::string written = log_file + "." + std::to_string(::getpid());
  std::filesystem::remove(written);
  ScopedEnv timing("FENRA_PERSIST_MIGRATION_TIMING_LOG", log_file);

  // Two backends with their own connections, as two engines of one process or two processes.
  std::vector<std::string> failures(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. Each thread
    // writes just its own slot of `failures`, so no lock is needed, and the slots are read after
    // the joins.
    threads.emplace_back([&, i] {
      // An exception leaving a thread function would end the whole process, so it is kept as text
      // and compared with two empty strings below.
      try {
        run_migrations(*PostgresBackend::open(db.url()));
      } catch (const StoreError& error) {
        failures[i] = error.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>(2));

  const auto list = embedded_migrations();
  const std::vector<std::string> lines = read_lines(written);
  ASSERT_EQ(lines.size(), 2u);
  // Either thread may get the lock first, so the counts are compared without regard to order: one
  // phase applied the full list and the other found nothing left to do.
  std::multiset<std::string> counts;
  for (const auto& line : lines) {
    const auto at = line.find("\"applied_count\":");
    ASSERT_NE(at, std::string::npos) << line;
    // Cuts from the field name up to the next comma, which leaves text such as "applied_count":0
    // with its quotes.
    counts.insert(line.substr(at, line.find(',', at) - at));
  }
  EXPECT_EQ(counts,
            (std::multiset<std::string>{"\"applied_count\":0",
                                        "\"applied_count\":" + std::to_string(list.size())}));
  EXPECT_EQ(db.connect().exec("SELECT count(*) FROM fenra_persist_schema_history").int64(0, 0),
            static_cast<std::int64_t>(list.size()));
  std::filesystem::remove(written);
}

TEST(MigrationPhase, ADatabaseThatCannotBeReachedFailsTheDedicatedConnect) {
  REQUIRE_SERVER();
  const std::string base = server_url();
  // Keeps the server part up to the last slash and replaces the database name, so the server
  // answers and the database is what is missing.
  const std::string missing = base.substr(0, base.rfind('/') + 1) + "fenra_mig_no_such_database";
  try {
    run_migrations(*PostgresBackend::open(missing));
    FAIL() << "expected the connect to fail";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::kMigration);
    // rfind with start position 0 can match at the beginning alone, so this tests for a prefix.
    // The lead shows that the phase's own connection failed.
    EXPECT_EQ(std::string(error.what()).rfind("migration: dedicated connect: ", 0), 0u)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("fenra_mig_no_such_database"), std::string::npos);
  }
}

TEST(MigrationPhase, GivesUpOnAHeldLockAfterItsBudgetHavingWrittenNothing) {
  REQUIRE_SERVER();
  MigrationDatabase db("held");
  PgConnection holder = db.connect();
  // A session-level lock, so it stays with `holder` across statements until it is unlocked further
  // down or the connection closes.
  ASSERT_TRUE(
      holder.exec("SELECT pg_try_advisory_lock($1::int8)", {kMigrationLockId}).boolean(0, 0));
  // Two seconds instead of the default 600 keep the test short, and the same number must come back
  // in waited_secs() and in the text.
  ScopedEnv budget("FENRA_PERSIST_MIGRATION_LOCK_WAIT_SECS", "2");

  base::log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  try {
    run_migrations(*PostgresBackend::open(db.url()));
    FAIL() << "expected the lock wait to give up";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::kMigrationLockTimeout);
    EXPECT_EQ(error.lock_id(), kMigrationLockId);
    EXPECT_EQ(error.lock_id_low(), 1634759538u);
    EXPECT_EQ(error.waited_secs(), 2u);
    EXPECT_EQ(error.what(), migration_lock_timeout_text(kMigrationLockId, 2));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the phase used its whole budget rather than giving up at the first
  // attempt. The upper one allows some slack but no second round of waiting.
  EXPECT_GE(elapsed, std::chrono::seconds(2));
  EXPECT_LT(elapsed, std::chrono::seconds(4));
  // A wait this short must give up without the progress message having been logged.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find("waiting for the migration advisory lock"), std::string::npos);
  }
  // Even the history table is absent, which shows that the lock is taken before the first write.
  EXPECT_FALSE(
      holder.exec("SELECT to_regclass('fenra_persist_schema_history') IS NOT NULL").boolean(0, 0));

  // Once the holder lets go, the next open migrates: a failed phase is not remembered.
  holder.exec("SELECT pg_advisory_unlock($1::int8)", {kMigrationLockId});
  // The URL is the one that failed before. Had the failure been remembered as a completed phase,
  // this call would skip the DDL and trace_events would be missing.
  run_migrations(*PostgresBackend::open(db.url()));
  EXPECT_TRUE(
      holder.exec("SELECT to_regclass('fenralens.trace_events') IS NOT NULL").boolean(0, 0));
}

TEST(MigrationPhase, LockTimeoutIsInheritedFromTheConnectionStringOrSetFromTheEnvironment) {
  REQUIRE_SERVER();
  MigrationDatabase db("timeout");
  // The schema is brought up to date first, so the runs below have nothing to apply and differ
  // just in how the session's timeout is chosen.
  run_migrations(*PostgresBackend::open(db.url()));

  struct Case {
    std::string spelling;
    std::string options;  // appended to the connection string
    std::optional<std::string> env;
    std::string message;
    std::optional<std::string> field;  // the lock_timeout field, when the event has one
  };
  // The first options string decodes to "-c lock_timeout=5s". " 0 " is recognised as zero despite
  // its blanks and has a message of its own without a field, whereas the blank value gets the same
  // 120s as an unset variable.
  const std::vector<Case> cases = {
      {"inherit", "&options=-c%20lock_timeout%3D5s", std::nullopt,
       "fenra-persist: migration session inherited lock_timeout from the DSN — honoured", "5s"},
      {"default", "", std::nullopt,
       "fenra-persist: migration session lock_timeout set (FenraPersist#559)", "120s"},
      {"blank", "", "   ", "fenra-persist: migration session lock_timeout set (FenraPersist#559)",
       "120s"},
      {"custom", "", "7s", "fenra-persist: migration session lock_timeout set (FenraPersist#559)",
       "7s"},
      {"disabled", "", " 0 ",
       "fenra-persist: migration lock_timeout explicitly disabled — DDL will wait indefinitely "
       "for table locks (the pre-FenraPersist#559 behaviour)",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    // The variable is set just for cases that give a value and is restored at the end of the pass,
    // so no case sees the setting of the one before.
    std::optional<ScopedEnv> env;
    if (c.env) env.emplace("FENRA_PERSIST_MIGRATION_LOCK_TIMEOUT", *c.env);
    base::log::Capture capture;
    // The spelling is never empty here, so the URL already has its "?" and the options can start
    // with "&". It also makes the phase run again for a database that is already migrated.
    run_migrations(*PostgresBackend::open(db.url(c.spelling) + c.options));
    std::vector<base::log::Event> matching;
    for (const auto& event : capture.events()) {
      if (event.message.find("lock_timeout") != std::string::npos) matching.push_back(event);
    }
    // Exactly one event may mention the timeout; two would mean that the inherited and the
    // environment path both ran.
    ASSERT_EQ(matching.size(), 1u);
    EXPECT_EQ(matching[0].message, c.message);
    if (c.field) {
      EXPECT_EQ(matching[0].fields,
                (std::vector<base::log::EventField>{{"lock_timeout", *c.field}}));
    } else {
      EXPECT_TRUE(matching[0].fields.empty());
    }
  }
}

TEST(MigrationPhase, RepairsOnlyTheStaleV070ChecksumBeforeTheHistoryIsChecked) {
  REQUIRE_SERVER();
  MigrationDatabase db("v070");
  run_migrations(*PostgresBackend::open(db.url()));
  PgConnection check = db.connect();
  // V070 as an earlier release recorded it.
  check.exec(
      "UPDATE fenra_persist_schema_history SET checksum = '10440797932346982783' WHERE version = "
      "70 AND name = 'mrg_018_at_rest_blob_key_grants'");

  // The runner refuses afterwards, because the V070 this list carries has another checksum than
  // the repaired one; the repair ran before that check all the same.
  EXPECT_THROW(run_migrations(*PostgresBackend::open(db.url("after-repair"))), StoreError);
  // The stale value was replaced even though the run ended in an exception, so the repair is kept
  // independently of the check that failed after it.
  EXPECT_EQ(
      check.exec("SELECT checksum FROM fenra_persist_schema_history WHERE version = 70").text(0, 0),
      "15706685101112936341");

  // 123 is neither the stale nor the repaired checksum, so the repair must leave it alone and the
  // history check must refuse it.
  check.exec("UPDATE fenra_persist_schema_history SET checksum = '123' WHERE version = 70");
  EXPECT_THROW(run_migrations(*PostgresBackend::open(db.url("other-value"))), StoreError);
  EXPECT_EQ(
      check.exec("SELECT checksum FROM fenra_persist_schema_history WHERE version = 70").text(0, 0),
      "123");
}

// ---- the shard-key backfill ----------------------------------------------------------------

// Legacy rows with a NULL shard: `count` ordinary ones, event_id ascending in insertion order.
void insert_legacy_rows(PgConnection& connection, int count) {
  // The column list leaves out shard_key, which makes the rows legacy ones. The remainders vary
  // the hashed fields: row 100 gets thought-3, attempt 1 and agent-0. Timestamps rise by a
  // millisecond per row.
  connection.exec(
      "INSERT INTO fenralens.trace_events (trace_id, thought_id, event_type, attempt_index, ts, "
      "agent_id_hash, trace_level, payload) "
      "SELECT 'trace-' || g, 'thought-' || (g % 97), 'DMA_RESULTS', g % 3, "
      "timestamptz '2025-01-01 00:00:00+00' + g * interval '1 millisecond', 'agent-' || (g % 5), "
      "'generic', '{}'::jsonb FROM generate_series(1, $1::int4) AS g",
      {count});
}

TEST(ShardBackfill, FillsEveryLegacyRowInBatchesWithTheIngestShard) {
  REQUIRE_SERVER();
  MigrationDatabase db("backfill");
  auto backend = PostgresBackend::open(db.url());
  run_migrations(*backend);
  PgConnection check = db.connect();
  // With the three edge rows added this makes 12000, which is two full batches of 5000 and a last
  // one of 2000.
  insert_legacy_rows(check, 11997);
  // The edge rows: no agent hash, a negative attempt, an event type no enumeration knows.
  check.exec(
      "INSERT INTO fenralens.trace_events (trace_id, thought_id, event_type, attempt_index, ts, "
      "agent_id_hash, trace_level, payload) VALUES "
      "('edge-1', 'th', 'DMA_RESULTS', 0, now(), NULL, 'generic', '{}'), "
      "('edge-2', 'th', 'DMA_RESULTS', -3, now(), 'a', 'generic', '{}'), "
      "('edge-3', 'th', 'NOT_A_WORD', 1, now(), 'a', 'generic', '{}')");

  backfill_trace_dedup_shard_keys(*backend);

  // xmin is the id of the transaction that wrote the current version of a row, so it tells which
  // batch filled the shard.
  PgResult rows = check.exec(
      "SELECT agent_id_hash, trace_id, thought_id, event_type, attempt_index, shard_key::int4, "
      "xmin::text FROM fenralens.trace_events");
  ASSERT_EQ(rows.rows(), 12000);
  std::map<std::string, int> batch_sizes;
  std::map<std::string, int> edge_shards;
  for (int row = 0; row < rows.rows(); ++row) {
    const auto attempt = rows.int32(row, 4);
    // The expected shard is computed with the shared function from the stored columns. A NULL
    // agent hash counts as empty text and a negative attempt as 0; casting -3 directly would give
    // 4294967293 and another input to the key.
    const std::uint8_t expected = store::trace_dedup_shard_key(
        rows.opt_text(row, 0).value_or(""), rows.text(row, 1), rows.text(row, 2), rows.text(row, 3),
        static_cast<std::uint32_t>(attempt < 0 ? 0 : attempt));
    ASSERT_EQ(rows.opt_int32(row, 5), std::optional<std::int32_t>(expected)) << rows.text(row, 1);
    ++batch_sizes[rows.text(row, 6)];
    if (rows.text(row, 1).rfind("edge-", 0) == 0) edge_shards[rows.text(row, 1)] = expected;
  }
  // One transaction per batch: the rows of a batch share the updating transaction's id.
  std::multiset<int> sizes;
  for (const auto& [xid, size] : batch_sizes) sizes.insert(size);
  // Transaction ids cannot be predicted, so the group sizes are compared instead. A single large
  // transaction would give one group of 12000.
  EXPECT_EQ(sizes, (std::multiset<int>{2000, 5000, 5000}));
  EXPECT_EQ(edge_shards["edge-1"],
            store::trace_dedup_shard_key("", "edge-1", "th", "DMA_RESULTS", 0));
  EXPECT_EQ(edge_shards["edge-2"],
            store::trace_dedup_shard_key("a", "edge-2", "th", "DMA_RESULTS", 0));
  EXPECT_EQ(edge_shards["edge-3"],
            store::trace_dedup_shard_key("a", "edge-3", "th", "NOT_A_WORD", 1));

  // Backfilled rows now collide with a re-ingest of themselves.
  const std::string reingest =
      "INSERT INTO fenralens.trace_events (shard_key, trace_id, thought_id, event_type, "
      "attempt_index, ts, agent_id_hash, trace_level, payload) SELECT shard_key, trace_id, "
      "thought_id, event_type, attempt_index, ts, agent_id_hash, trace_level, payload FROM "
      "fenralens.trace_events WHERE trace_id = 'edge-2' ON CONFLICT (shard_key, agent_id_hash, "
      "trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";
  // No row is affected because the conflict target now matches. With a NULL shard the insert would
  // have gone through, as a unique index treats NULLs as distinct by default. edge-2 is used
  // because its agent hash is not NULL either.
  EXPECT_EQ(check.exec(reingest).affected(), 0);

  // A second run finds nothing and changes nothing.
  backfill_trace_dedup_shard_keys(*backend);
  // An update would give its rows a new transaction id, so still counting three shows that the
  // second run rewrote nothing.
  EXPECT_EQ(check.exec("SELECT count(DISTINCT xmin::text) FROM fenralens.trace_events").int64(0, 0),
            3);
}

TEST(ShardBackfill, AFailingBatchRollsBackAloneAndNamesTheUpdate) {
  REQUIRE_SERVER();
  MigrationDatabase db("backfill_fail");
  auto backend = PostgresBackend::open(db.url());
  run_migrations(*backend);
  PgConnection check = db.connect();
  // Together with the legacy copy below there are 10005 rows without a shard: two full batches of
  // 5000 and a last one of five, which contains the duplicate.
  insert_legacy_rows(check, 10004);
  // A stored row with its shard, and last a legacy copy of it: filling the copy's shard gives it
  // the stored row's seven dedup values.
  const int shard = store::trace_dedup_shard_key("a", "dup", "th", "DMA_RESULTS", 0);
  // The row with its shard goes in first and needs no filling. The copy comes last, so it lands in
  // the final batch and the two before it can commit.
  check.exec(
      "INSERT INTO fenralens.trace_events (shard_key, trace_id, thought_id, event_type, "
      "attempt_index, ts, agent_id_hash, trace_level, payload) VALUES "
      "($1::int2, 'dup', 'th', 'DMA_RESULTS', 0, '2025-02-02T00:00:00Z', 'a', 'generic', '{}'), "
      "(NULL, 'dup', 'th', 'DMA_RESULTS', 0, '2025-02-02T00:00:00Z', 'a', 'generic', '{}')",
      {shard});

  try {
    backfill_trace_dedup_shard_keys(*backend);
    FAIL() << "expected the duplicate to fail the backfill";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
    // The text must begin with the failing step and the server's own message; what follows is not
    // compared.
    EXPECT_EQ(std::string(error.what()).rfind("backend: backfill update: ERROR:  duplicate key", 0),
              0u)
        << error.what();
  }
  // Five rows stay NULL: the copy and the four ordinary rows that shared its batch. 0 would mean
  // that the duplicate was accepted, and 10005 that the earlier batches were undone too.
  EXPECT_EQ(
      check.exec("SELECT count(*) FROM fenralens.trace_events WHERE shard_key IS NULL").int64(0, 0),
      5);
  // The client went back to the pool without the failed batch's transaction.
  PgPool::Client client = backend->pool().get();
  // PostgreSQL rejects statements in an aborted transaction until it is rolled back, so this
  // trivial query would fail on a client returned in that state.
  EXPECT_EQ(client->exec("SELECT 1::int8").int64(0, 0), 1);
}

}  // namespace
}  // namespace fenra::store::postgres
