// What the PostgreSQL migrations build: the schemas, the read-only role and the rules of the
// trace tables, against the server that scripts/with-postgres starts (FENRA_TEST_POSTGRES_URL).
// Each test migrates an empty database of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {
namespace {

using test::server_url;

// A freshly migrated database of its own, dropped at the end.
class MigratedDatabase : public ::testing::Test {
 protected:
  // The server check stands first so that nothing is created when there is none. GoogleTest still
  // calls TearDown after a skip in SetUp, which works because both members are optionals and
  // resetting an empty one does nothing.
  void SetUp() override {
    REQUIRE_SERVER();
    scratch_.emplace(test::kEmptyDatabase, "fenra_schema");
    // The backend is held by a temporary that lasts until run_migrations returns. The session the
    // tests use is opened on the next line, after the schema is complete.
    run_migrations(*PostgresBackend::open(scratch_->url()));
    db_.emplace(scratch_->connect());
  }
  // PostgreSQL refuses a plain drop of a database that still has sessions, so the test's own
  // session has to be closed first.
  void TearDown() override {
    db_.reset();  // before the database goes
    scratch_.reset();
  }
  PgConnection& db() { return *db_; }
  // Reads the first column of the first row as a boolean, so the query must give at least one row
  // whose first column is of that type.
  bool yes(const std::string& query) { return db().exec(query).boolean(0, 0); }

  // Declared before db_, so that member destruction, which runs in reverse order, also closes the
  // session before the scratch database is let go.
  std::optional<test::ScratchDatabase> scratch_;
  std::optional<PgConnection> db_;
};

using SchemaTest = MigratedDatabase;

// Checks that the names exist, and that two columns do not. The column layouts are compared in
// full by later tests.
TEST_F(SchemaTest, CreatesTheFiveSchemasAndTheTraceTables) {
  for (const char* schema :
       {"fenralens", "doveverer", "fenralens_secrets", "ruvevavuza", "fenralens_derived"}) {
    // to_regnamespace gives NULL for an unknown schema instead of raising an error, so a missing
    // one shows up as a failed expectation with its name, and the loop goes on to the next.
    EXPECT_TRUE(yes(std::string("SELECT to_regnamespace('") + schema + "') IS NOT NULL")) << schema;
  }
  for (const char* table : {"fenralens.trace_events", "fenralens.trace_llm_calls",
                            "fenralens.trace_thought_signatures", "fenralens.accord_public_keys"}) {
    // to_regclass behaves the same way for tables: NULL when the name does not resolve. The names
    // are schema-qualified, so the search path plays no part.
    EXPECT_TRUE(yes(std::string("SELECT to_regclass('") + table + "') IS NOT NULL")) << table;
  }
  // The per-event post-quantum columns never exist: the signature is kept per thought.
  EXPECT_EQ(db().exec("SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                      "'fenralens' AND table_name = 'trace_events' AND column_name IN "
                      "('signature_ml_dsa_65', 'pubkey_ml_dsa_65')")
                .int64(0, 0),
            0);
}

// Asks the server's privilege functions about the role instead of acting as it. That way the
// refusals can be checked without provoking errors.
TEST_F(SchemaTest, ReaderRoleReadsEveryFenralensTableNowAndLaterAndWritesNothing) {
  // A role that cannot log in serves as a holder of privileges for other roles to be granted, not
  // as an account of its own.
  EXPECT_FALSE(yes("SELECT rolcanlogin FROM pg_roles WHERE rolname = 'fenralens_reader'"));
  // This table appears after the migrations ran, so a grant over the tables existing at that time
  // cannot cover it. The reader gets SELECT here through default privileges, which PostgreSQL
  // applies when a table is created.
  db().exec_script("CREATE TABLE fenralens.made_later (a int)");
  struct Case {
    // The bare function call, without the SELECT, which the loop adds. The same text serves as the
    // failure message.
    std::string query;
    bool granted;
  };
  // Reading needs both USAGE on the schema and SELECT on the table, so both are asked. The refused
  // rows cover the three writing statements, the sequence that numbers events, and a neighbouring
  // schema the role has no business in.
  const std::vector<Case> cases = {
      {"has_schema_privilege('fenralens_reader', 'fenralens', 'USAGE')", true},
      {"has_table_privilege('fenralens_reader', 'fenralens.trace_events', 'SELECT')", true},
      {"has_table_privilege('fenralens_reader', 'fenralens.trace_thought_signatures', 'SELECT')",
       true},
      {"has_table_privilege('fenralens_reader', 'fenralens.made_later', 'SELECT')", true},
      {"has_table_privilege('fenralens_reader', 'fenralens.trace_events', 'INSERT')", false},
      {"has_table_privilege('fenralens_reader', 'fenralens.trace_events', 'UPDATE')", false},
      {"has_table_privilege('fenralens_reader', 'fenralens.trace_events', 'DELETE')", false},
      {"has_sequence_privilege('fenralens_reader', 'fenralens.trace_events_event_id_seq', "
       "'USAGE')",
       false},
      {"has_schema_privilege('fenralens_reader', 'doveverer', 'USAGE')", false},
  };
  for (const Case& c : cases) EXPECT_EQ(yes("SELECT " + c.query), c.granted) << c.query;

  // The role's migration again, as on a database of a cluster where the role already exists.
  for (const auto& m : embedded_migrations()) {
    // Roles belong to the whole cluster while each test has its own database, so this script must
    // be able to run when the role is already there. It is picked by name; renaming the migration
    // means changing the name here as well.
    if (m.name == "readonly_role") db().exec_script(m.script);
  }
  // The second run neither doubled the role nor, as the next check shows, took away the SELECT it
  // had.
  EXPECT_EQ(
      db().exec("SELECT count(*) FROM pg_roles WHERE rolname = 'fenralens_reader'").int64(0, 0), 1);
  EXPECT_TRUE(
      yes("SELECT has_table_privilege('fenralens_reader', 'fenralens.trace_events', "
          "'SELECT')"));
}

using Values = std::vector<std::pair<std::string, std::string>>;

// `values` (column, SQL value), each replaced or joined by `set`.
Values merged(Values values, const Values& set) {
  // An override keeps the position of the column it replaces and a new column goes to the end:
  // a=1, b=2 merged with b=3, c=4 gives a=1, b=3, c=4. `values` is a copy, so the caller's row
  // stays as it was and can serve the next case. If `set` names a column twice, the later value
  // wins.
  for (const auto& [column, value] : set) {
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const auto& entry) { return entry.first == column; });
    if (it == values.end()) {
      values.emplace_back(column, value);
    } else {
      it->second = value;
    }
  }
  return values;
}

// An insert into `table` of `values` merged with `set`; columns named nowhere take their
// defaults.
std::string insert_sql(const std::string& table, const Values& values, const Values& set) {
  // Both lists are built in one pass so that the nth literal belongs to the nth column. The values
  // are SQL text put in as they stand: a string needs its own quotes, as in "'t'", while now(),
  // NULL or a decode call goes without.
  std::string columns;
  std::string literals;
  for (const auto& [column, value] : merged(values, set)) {
    // The separator is written before each entry but the first, which is known by the list still
    // being empty. Columns a and b with values 1 and 'x' give "(a, b) VALUES (1, 'x')".
    columns += (columns.empty() ? "" : ", ") + column;
    literals += (literals.empty() ? "" : ", ") + value;
  }
  return "INSERT INTO " + table + " (" + columns + ") VALUES (" + literals + ")";
}

// Runs `sql`; gives the SQLSTATE of a refusal, or none when it was accepted. A refused script
// that opened a transaction leaves none open.
std::optional<std::string> outcome(PgConnection& db, const std::string& sql) {
  // Turns a refusal into a value, so that a table of cases can hold accepted and refused
  // statements side by side. Errors other than PgError pass through and end the test.
  try {
    db.exec_script(sql);
    return std::nullopt;
  } catch (const PgError& e) {
    // After an error inside an explicit transaction PostgreSQL rejects every further command until
    // it is rolled back, which would make all later cases on this connection fail. A single
    // statement without BEGIN is undone by the server itself. The test is on the first letters of
    // the script, so such a script has to start with BEGIN in capitals.
    if (sql.starts_with("BEGIN")) db.exec_script("ROLLBACK");
    // An error without a SQLSTATE still has to differ from none, which means accepted. "no code"
    // also matches no expected code, so the case fails visibly.
    return e.sqlstate().value_or("no code");
  }
}

// Inserts one event: the required columns with plain values, replaced or joined by `set`.
// Gives the SQLSTATE of a refusal.
std::optional<std::string> insert_event(PgConnection& db, const Values& set) {
  // The base row is complete, so a refusal can be put down to the columns in `set`. Columns absent
  // from both lists, such as cohort_scope, are left to the table's defaults.
  return outcome(db, insert_sql("fenralens.trace_events",
                                {{"trace_id", "'t'"},
                                 {"thought_id", "'th'"},
                                 {"event_type", "'DMA_RESULTS'"},
                                 {"ts", "now()"},
                                 {"trace_level", "'generic'"},
                                 {"payload", "'{}'"}},
                                set));
}

// The words are checked by the database itself, so these cases hold for every writer and not just
// for the code that inserts traces.
TEST_F(SchemaTest, TraceEventsRefuseWordsOutsideTheirVocabulariesAndMissingValues) {
  struct Case {
    // What this case changes in the base event. It must not be empty, because the trace message
    // below reads its first entry.
    std::vector<std::pair<std::string, std::string>> set;
    // The expected SQLSTATE of the refusal, or none when the row must be accepted.
    std::optional<std::string> sqlstate;
  };
  // 23514 is a failed CHECK, given for a word outside the vocabulary, and 23502 a missing required
  // value. The NULL cases write NULL explicitly: leaving the column out would let a default step
  // in, if it had one, and would not test the rule.
  const std::vector<Case> cases = {
      {{{"cohort_scope", "'team'"}}, "23514"},
      {{{"verification_source", "'elsewhere'"}}, "23514"},
      {{{"cohort_scope", "'self'"}, {"verification_source", "'edge'"}}, std::nullopt},
      {{{"cohort_scope", "'affiliations'"}}, std::nullopt},
      {{{"trace_id", "NULL"}}, "23502"},
      {{{"thought_id", "NULL"}}, "23502"},
      {{{"event_type", "NULL"}}, "23502"},
      {{{"ts", "NULL"}}, "23502"},
      {{{"trace_level", "NULL"}}, "23502"},
      {{{"payload", "NULL"}}, "23502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.front().first + " = " + c.set.front().second);
    EXPECT_EQ(insert_event(db(), c.set), c.sqlstate);
  }
  // The agent hash marks this row, since the accepted cases above have left rows in the same
  // table. The assertion is a hard one because the reads that follow need the row to exist.
  ASSERT_EQ(insert_event(db(), {{"agent_id_hash", "'defaults'"}}), std::nullopt);
  PgResult row = db().exec(
      "SELECT cohort_scope, verification_source, signature_verified, pii_scrubbed, "
      "attempt_index FROM fenralens.trace_events WHERE agent_id_hash = 'defaults'");
  // None of these five columns was named in the insert, so what is read is what the table fills
  // in: scope "federation", source "persist", both flags false and attempt 0.
  EXPECT_EQ(row.text(0, 0), "federation");
  EXPECT_EQ(row.text(0, 1), "persist");
  EXPECT_FALSE(row.boolean(0, 2));
  EXPECT_FALSE(row.boolean(0, 3));
  EXPECT_EQ(row.int32(0, 4), 0);
}

// Shows which repeats of an event are dropped and which count as new rows. Each case after the
// first insert changes one part of the key, apart from the exact repeat and the two without a
// shard.
TEST_F(SchemaTest, DedupKeySpansShardAgentTraceThoughtTypeAttemptAndTime) {
  // PostgreSQL accepts this conflict target when a unique index covers just these columns and
  // raises an error otherwise. The clause therefore checks the index as well as using it.
  const std::string conflict =
      " ON CONFLICT (shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, "
      "ts) DO NOTHING";
  // Gives the number of rows stored: 1 for a new event, 0 when the conflict clause dropped it. The
  // shard is put in as SQL text so that a case can pass NULL; agent, attempt and time are bound as
  // parameters.
  auto insert = [&](const std::string& shard, const std::string& agent, int attempt,
                    const std::string& ts) {
    return db()
        .exec(
            "INSERT INTO fenralens.trace_events (shard_key, agent_id_hash, trace_id, "
            "thought_id, event_type, attempt_index, ts, trace_level, payload) VALUES (" +
                shard +
                ", $1, 'trace', 'thought', 'DMA_RESULTS', $2::int4, $3::timestamptz, "
                "'generic', '{}')" +
                conflict,
            {agent, attempt, ts})
        .affected();
  };
  const std::string t0 = "2025-01-01T00:00:00Z";
  // The row that the cases below are measured against.
  EXPECT_EQ(insert("7", "a", 0, t0), 1);
  struct Case {
    const char* what;
    // SQL text, not a bound value: "7" is a number and "NULL" the absence of a shard.
    std::string shard;
    std::string agent;
    int attempt;
    std::string ts;
    // Rows the insert is expected to add, 0 or 1.
    std::int64_t stored;
  };
  // The order counts, because accepted rows stay in the table. The last two cases are identical
  // and both are stored: a unique index treats NULLs as distinct by default, so the dedup does not
  // apply to events without a shard.
  const std::vector<Case> cases = {
      {"the same seven values", "7", "a", 0, t0, 0},
      {"another instant", "7", "a", 0, "2025-01-01T00:00:01Z", 1},
      {"another attempt", "7", "a", 1, t0, 1},
      {"another agent", "7", "b", 0, t0, 1},
      {"no shard", "NULL", "a", 0, t0, 1},
      {"no shard again", "NULL", "a", 0, t0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(insert(c.shard, c.agent, c.attempt, c.ts), c.stored) << c.what;
}

TEST_F(SchemaTest, FirstThoughtSignatureAndFirstPublicKeyStay) {
  // Only the signature varies between the two runs, so the second insert meets the same thought_id
  // and is dropped without an error.
  const std::string signature =
      "INSERT INTO fenralens.trace_thought_signatures (thought_id, signature_ml_dsa_65, "
      "pqc_key_id) VALUES ('th', $1, 'k') ON CONFLICT (thought_id) DO NOTHING";
  EXPECT_EQ(db().exec(signature, {"first"}).affected(), 1);
  // Zero affected rows is how a writer can tell that a signature was already held. The read below
  // confirms that the first one was not overwritten.
  EXPECT_EQ(db().exec(signature, {"second"}).affected(), 0);
  EXPECT_EQ(
      db().exec("SELECT signature_ml_dsa_65 FROM fenralens.trace_thought_signatures").text(0, 0),
      "first");

  // The same rule for public keys: a key id stays bound to the first key registered under it, so a
  // later insert with this clause cannot swap the key.
  const std::string key =
      "INSERT INTO fenralens.accord_public_keys (key_id, public_key_base64, algorithm) VALUES "
      "('agent-key', $1, 'ed25519') ON CONFLICT (key_id) DO NOTHING";
  db().exec(key, {"AAAA"});
  db().exec(key, {"BBBB"});
  PgResult row = db().exec(
      "SELECT public_key_base64, created_at IS NOT NULL FROM fenralens.accord_public_keys");
  EXPECT_EQ(row.text(0, 0), "AAAA");
  // created_at was not part of the insert; the table's default filled it.
  EXPECT_TRUE(row.boolean(0, 1));
}

TEST_F(SchemaTest, LlmCallFailureIndexHoldsEveryStatusButOk) {
  // The planner uses a partial index only for rows its predicate admits; the predicate itself
  // is what the failure listings depend on.
  const std::string predicate =
      db().exec(
              "SELECT pg_get_expr(indpred, indrelid) FROM pg_index WHERE indexrelid = "
              "'fenralens.trace_llm_calls_status_ts'::regclass")
          .text(0, 0);
  struct Case {
    // A SQL literal with its quotes, or NULL for a call without a status.
    const char* status;
    bool indexed;
  };
  for (const Case& c : std::vector<Case>{{"NULL", true}, {"'timeout'", true}, {"'ok'", false}}) {
    // A one-row source whose only column is called status, the name the index condition refers to.
    // The cast gives the bare NULL a type.
    const std::string query = "SELECT " + std::string(c.status) + "::text AS status";
    // IS TRUE maps an unknown result to false, just as a partial index leaves out rows for which
    // its condition is not true. That matters for the NULL status: a plain comparison with 'ok'
    // would be unknown there and the row would be missing from the index, so the condition has to
    // admit NULL on purpose.
    EXPECT_EQ(yes("SELECT (" + predicate + ") IS TRUE FROM (" + query + ") s"), c.indexed)
        << c.status;
  }
}

// The columns of a table in their order: name, type, and "not null" where the column refuses
// NULL, as information_schema states them.
std::string columns_of(PgConnection& db, const std::string& schema, const std::string& table) {
  // Puts a whole table layout into one string, for example "id boolean not null, last_refreshed_ts
  // timestamp with time zone". Types are the general names of information_schema, so an array
  // column reads just "ARRAY" and its element type is not compared; defaults are not shown either.
  // For an unknown table the aggregate is NULL, which the required text read refuses with an
  // exception.
  return db
      .exec(
          "SELECT string_agg(column_name || ' ' || data_type || CASE is_nullable WHEN 'NO' THEN "
          "' not null' ELSE '' END, ', ' ORDER BY ordinal_position) FROM "
          "information_schema.columns WHERE table_schema = $1 AND table_name = $2",
          {schema, table})
      .text(0, 0);
}

// Compares complete layouts, so a column that is added, moved, renamed, retyped or made nullable
// fails here. A migration that touches one of these tables needs its string changed in the same
// step.
TEST_F(SchemaTest, DerivedDenyListReceiptAndAggregationTablesHaveTheirColumns) {
  struct Case {
    const char* schema;
    const char* table;
    // The exact text columns_of gives, in the order of the table. Primary key columns count as
    // "not null" although no such clause need be written for them.
    std::string columns;
  };
  // The adjacent literals join into one string, and the line breaks fall wherever the width ran
  // out, sometimes within a type name. Take care with the space at the end of a piece when
  // editing: losing it makes two words run together and the comparison fail.
  const std::vector<Case> cases = {
      {"fenralens", "trace_events_factor_rollup_1h",
       "bucket_start timestamp with time zone not null, agent_id_hash text, deployment_domain "
       "text, cohort_scope text, cohort_target_id text, trace_count bigint not null, csdma_sum "
       "double precision not null, csdma_n bigint not null, k_eff_sum double precision not null, "
       "k_eff_n bigint not null, correlation_risk_sum double precision not null, "
       "correlation_risk_n bigint not null, override_trace_count bigint not null, "
       "fragility_trace_count bigint not null, conscience_fail_trace_count bigint not null, "
       "entropy_fail_trace_count bigint not null, coherence_fail_trace_count bigint not null, "
       "optimization_veto_fail_trace_count bigint not null, "
       "epistemic_humility_fail_trace_count bigint not null, audit_seq_trace_count bigint not "
       "null, audit_sig_trace_count bigint not null"},
      {"fenralens", "trace_events_factor_rollup_meta",
       "id boolean not null, last_refreshed_ts timestamp with time zone"},
      {"fenralens_derived", "calibration_bundles",
       "dozizoz_calibration_version integer not null, projection_version text not null, "
       "calibrated_at timestamp with time zone not null, calibration_corpus_sha256 text not "
       "null, calibration_corpus_n integer not null, sample_size_gate integer not null, "
       "manifold_threshold_global real not null, projection_metadata jsonb not null, "
       "cohort_centroids jsonb not null, is_current boolean not null, canonical_bytes bytea not "
       "null, ed25519_sig bytea not null, ml_dsa_65_sig bytea not null, signing_key_id text not "
       "null, inserted_at timestamp with time zone not null"},
      {"fenralens", "edge_detection_events",
       "detection_id uuid not null, tenant_id text not null, detector_kind text not null, "
       "subject_key_id text not null, observed_at timestamp with time zone not null, evidence "
       "jsonb not null, severity text not null, signature text not null, signing_key_id text "
       "not null, signature_verified boolean not null, persist_row_hash text not null"},
      {"fenralens", "blackhole_rules",
       "identity_hash bytea not null, until timestamp with time zone, reason text, added_at "
       "timestamp with time zone not null, hits bigint not null, persist_row_hash text not "
       "null"},
      {"fenralens", "federation_stream_delivery_receipts",
       "stream_id text not null, subscriber_key_id text not null, epoch bigint not null, k "
       "bigint not null, chunk_root bytea not null, signature_blob bytea not null, received_at "
       "timestamp with time zone not null"},
      {"fenralens", "retention_policies",
       "table_name text not null, time_column text not null, min_keep_secs bigint not null, "
       "pressure_trigger_bytes bigint, pressure_target_bytes bigint, interval_secs bigint not "
       "null, updated_at timestamp with time zone not null"},
      {"fenralens", "content_aggregation",
       "aggregate_content_id text not null, source_corpus_kind text not null, "
       "aggregation_level bigint not null, fan_in bigint not null, member_commitment text not "
       "null, aggregation_meta bytea not null, aggregated_at_unix_ms bigint not null"},
  };
  // The loop goes on after a mismatch, so one run lists every table that differs.
  for (const Case& c : cases) EXPECT_EQ(columns_of(db(), c.schema, c.table), c.columns) << c.table;

  // The rollup's watermark row is there before any refresh.
  PgResult meta = db().exec(
      "SELECT count(*), bool_and(id), bool_and(last_refreshed_ts IS NULL) FROM "
      "fenralens.trace_events_factor_rollup_meta");
  // One row exists, its id is true and its refresh time is NULL. A refresh can therefore update
  // the row without first having to create it.
  EXPECT_EQ(meta.int64(0, 0), 1);
  EXPECT_TRUE(meta.boolean(0, 1));
  EXPECT_TRUE(meta.boolean(0, 2));
}

TEST_F(SchemaTest, DerivedDenyListReceiptAndAggregationTablesRefuseWhatTheirRulesForbid) {
  // A parent row for the cases below: the edge signals name 'k-1' as subject and signer, and the
  // bundles name it as signing key. It is its own scrub key, so no second key is needed.
  db().exec_script(
      "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
      "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
      "VALUES ('k-1', 'pk', 'hybrid', 'agent', 'ref', now(), '{}', '\\x00', 's', 'k-1', now(), "
      "'h', now())");
  // The bucket is the same for each call, so two rows differ by agent alone. The agent is SQL
  // text, which lets a case choose between NULL and the empty string.
  auto rollup = [](const char* agent) {
    return std::string(
               "INSERT INTO fenralens.trace_events_factor_rollup_1h (bucket_start, "
               "agent_id_hash) VALUES ('2026-01-01T10:00:00Z', ") +
           agent + ")";
  };
  // Each argument reaches one rule: the version is the identity, `current` the one-current rule,
  // `corpus_n` the lower bound, and the two lengths the signature sizes. A length counts bytes:
  // repeat('00', 64) makes 128 hex digits, which decode to 64 bytes.
  auto bundle = [](int version, const char* current, const char* corpus_n, int ed_len, int pq_len) {
    return "INSERT INTO fenralens_derived.calibration_bundles (dozizoz_calibration_version, "
           "projection_version, calibrated_at, calibration_corpus_sha256, calibration_corpus_n, "
           "sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, "
           "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id) VALUES (" +
           std::to_string(version) + ", 'crc-v1', now(), 'd', " + corpus_n +
           ", 1, 0.5, '{}', '{}', " + current + ", '\\x01', decode(repeat('00', " +
           std::to_string(ed_len) + "), 'hex'), decode(repeat('00', " + std::to_string(pq_len) +
           "), 'hex'), 'k-1')";
  };
  // Varies the id, the subject key, the detector and the severity; the rest of the row stays
  // valid. All four are put in quotes here, so callers pass plain words.
  auto edge = [](const char* id, const char* key, const char* kind, const char* severity) {
    return std::string(
               "INSERT INTO fenralens.edge_detection_events (detection_id, tenant_id, "
               "detector_kind, subject_key_id, observed_at, evidence, severity, signature, "
               "signing_key_id, persist_row_hash) VALUES ('") +
           id + "', 't', '" + kind + "', '" + key + "', now(), '{}', '" + severity +
           "', 's', 'k-1', 'h')";
  };
  // Stream and subscriber are the same for each call and epoch is left to its default, so a
  // repeated k means a repeated key. Each 'ab' decodes to one byte, so `root_len` is the size of
  // the root in bytes.
  auto receipt = [](int k, int root_len) {
    return "INSERT INTO fenralens.federation_stream_delivery_receipts (stream_id, "
           "subscriber_key_id, k, chunk_root, signature_blob, received_at) VALUES ('s', 'sub', " +
           std::to_string(k) + ", decode(repeat('ab', " + std::to_string(root_len) +
           "), 'hex'), '\\x7b7d', now())";
  };
  // Shared by the first signal and its repeat, where the clash of ids is the point. The other edge
  // cases have ids of their own, so that their one wrong value is what refuses them.
  const char* kEdgeId = "00000000-0000-4000-8000-000000000001";
  // One statement with its expected outcome. `what` names the case in a failure message.
  struct Case {
    const char* what;
    std::string sql;
    std::optional<std::string> sqlstate;
  };
  // The statements run in this order on one database and accepted rows stay. The codes are 23505
  // for a duplicate key, 23514 for a failed CHECK, 23503 for a missing parent row and 22P02 for
  // text that does not parse as its type. Version 2 is first refused as a second current bundle
  // and then accepted as an older one, which also shows that the refusal left nothing behind. The
  // rollup's empty agent collides with the NULL agent before it.
  const std::vector<Case> cases = {
      {"a rollup row with no agent", rollup("NULL"), std::nullopt},
      {"an empty agent is the same key as none", rollup("''"), "23505"},
      {"a second watermark row",
       "INSERT INTO fenralens.trace_events_factor_rollup_meta (id) VALUES (FALSE)", "23514"},
      {"the current bundle", bundle(1, "TRUE", "10", 64, 3309), std::nullopt},
      {"a second current bundle", bundle(2, "TRUE", "10", 64, 3309), "23505"},
      {"an older bundle beside it", bundle(2, "FALSE", "10", 64, 3309), std::nullopt},
      {"an empty corpus", bundle(3, "FALSE", "0", 64, 3309), "23514"},
      {"a short classical signature", bundle(3, "FALSE", "10", 63, 3309), "23514"},
      {"a draft-size post-quantum signature", bundle(3, "FALSE", "10", 64, 3293), "23514"},
      {"an edge signal about a held key", edge(kEdgeId, "k-1", "excessive_recursion", "warn"),
       std::nullopt},
      {"the same signal id again", edge(kEdgeId, "k-1", "excessive_recursion", "warn"), "23505"},
      {"a signal about an unknown key",
       edge("00000000-0000-4000-8000-000000000002", "k-9", "excessive_recursion", "warn"), "23503"},
      {"a lens severity word",
       edge("00000000-0000-4000-8000-000000000003", "k-1", "excessive_recursion", "warning"),
       "23514"},
      {"an unknown detector", edge("00000000-0000-4000-8000-000000000004", "k-1", "probe", "info"),
       "23514"},
      {"an id that is no UUID", edge("det-5", "k-1", "consent_gate_leak", "block"), "22P02"},
      {"a receipt", receipt(1, 32), std::nullopt},
      {"the same chunk and subscriber again", receipt(1, 32), "23505"},
      {"a root of 31 bytes", receipt(2, 31), "23514"},
      {"a permanent deny rule",
       "INSERT INTO fenralens.blackhole_rules (identity_hash, persist_row_hash) VALUES "
       "('\\x00112233445566778899aabbccddeeff', 'h')",
       std::nullopt},
      {"a deny rule without its row hash",
       "INSERT INTO fenralens.blackhole_rules (identity_hash) VALUES ('\\x01')", "23502"},
      {"a composite",
       "INSERT INTO fenralens.content_aggregation VALUES ('agg', 'trace', 1, 4, 'ab', '\\x00', "
       "1) ON CONFLICT (aggregate_content_id) DO NOTHING",
       std::nullopt},
  };
  // Runs every case even after a mismatch. Since later cases build on earlier ones, the first
  // failure in the list is the one to look at.
  for (const Case& c : cases) EXPECT_EQ(outcome(db(), c.sql), c.sqlstate) << c.what;

  // What the refusals left: one rollup row, two bundles of which one is current, a deny rule
  // that starts with no hits.
  EXPECT_EQ(db().exec("SELECT count(*) FROM fenralens.trace_events_factor_rollup_1h").int64(0, 0),
            1);
  // Version 1 is the current bundle and version 2 stands beside it. None of the refused inserts
  // for version 3 shows up.
  EXPECT_EQ(db().exec("SELECT string_agg(dozizoz_calibration_version::text || ':' || "
                      "is_current::text, ',' ORDER BY dozizoz_calibration_version) FROM "
                      "fenralens_derived.calibration_bundles")
                .text(0, 0),
            "1:true,2:false");
  // The insert that was accepted named no hit count, so the zero is the column's default. A single
  // row is left because the rule without its row hash was refused.
  EXPECT_EQ(db().exec("SELECT hits FROM fenralens.blackhole_rules").int64(0, 0), 0);
}

// The indexes of a table by name, each marked "unique" or "partial" where it is, keys included.
std::string indexes_of(PgConnection& db, const std::string& schema, const std::string& table) {
  // Gives index names with their marks, for example "access_log_pkey unique,
  // access_log_secret_uuid partial". Sorting under the "C" collation goes by byte value, so the
  // order does not depend on the locale of the server. The indexed columns and the text of a
  // partial condition are not part of the string. An unknown table makes the regclass cast fail,
  // and a table without indexes gives NULL, which the text read refuses.
  return db
      .exec(
          "SELECT string_agg(c.relname || CASE WHEN i.indisunique THEN ' unique' ELSE '' END || "
          "CASE WHEN i.indpred IS NOT NULL THEN ' partial' ELSE '' END, ', ' ORDER BY c.relname "
          "COLLATE \"C\") FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE "
          "i.indrelid = (quote_ident($1) || '.' || quote_ident($2))::regclass",
          {schema, table})
      .text(0, 0);
}

// A table's columns and indexes as columns_of and indexes_of write them.
struct TableShape {
  // Schema and table are given unquoted and apart, since both queries take them as bound
  // parameters.
  const char* schema;
  const char* table;
  // In table order, not sorted.
  std::string columns;
  // Sorted by name, not in order of creation, so a new index goes into the string at its sorted
  // place.
  std::string indexes;
};

// Both comparisons are soft, so a table that differs in columns still has its indexes checked, and
// the remaining tables are still visited.
void expect_shapes(PgConnection& db, const std::vector<TableShape>& shapes) {
  for (const TableShape& shape : shapes) {
    // Neither string holds the name of the table, so the trace is what tells a reader which one
    // differs.
    SCOPED_TRACE(std::string(shape.schema) + "." + shape.table);
    EXPECT_EQ(columns_of(db, shape.schema, shape.table), shape.columns);
    EXPECT_EQ(indexes_of(db, shape.schema, shape.table), shape.indexes);
  }
}

// The tables whose final shape the last version settles: index names and predicates, the
// narrower resolution column, the telemetry label default.
TEST_F(SchemaTest, SettledTablesHaveTheirColumnsIndexesAndDefaults) {
  // The literals here must match the server's answer to the letter. In the index strings a mark
  // belongs to the name just before it, up to the next comma: "secrets_content_hmac_key unique" is
  // one index, and "secrets_created_at" after it is a plain one.
  const std::vector<TableShape> cases = {
      {"fenralens_derived", "detection_events",
       "detection_id text not null, trace_id text, body_sha256 bytea, detector text not null, "
       "severity text not null, cohort_cell text not null, conformity_variant text not null, "
       "conformity_payload text not null, lens_core_version text not null, "
       "dozizoz_calibration_version integer not null, canonical_bytes bytea, ed25519_sig bytea "
       "not null, ml_dsa_65_sig bytea not null, signing_key_id text not null, ts text not null, "
       "erased_at timestamp with time zone",
       "detection_events_body_sha256, detection_events_detector_ts, detection_events_erased_at "
       "partial, detection_events_pkey unique, detection_events_trace_id"},
      {"fenralens", "federation_identity_occurrences",
       "identity_key_id text not null, occurrence_key_id text not null, device_class text not "
       "null, hardware_attestation text, asserted_at timestamp with time zone not null, "
       "valid_until timestamp with time zone, persist_row_hash text not null, "
       "pubkey_x25519_base64 text, pubkey_ml_kem_768_base64 text, transport_binding text, "
       "attesting_key_id text, signed_envelope text, signature text, admitted_at timestamp with "
       "time zone not null",
       "federation_identity_occurrences_admitted, federation_identity_occurrences_by_identity, "
       "federation_identity_occurrences_by_occurrence_all, "
       "federation_identity_occurrences_by_occurrence_live partial, "
       "federation_identity_occurrences_pkey unique"},
      {"fenralens", "federation_location_proofs",
       "subject_key_id text not null, cell_id text not null, cell_resolution smallint not null, "
       "asserted_at timestamp with time zone not null, valid_until timestamp with time zone, "
       "attestation_evidence bytea, withdrawn_at timestamp with time zone, persist_row_hash "
       "text not null, authority_key_id text, scrub_signature_classical text, "
       "scrub_signature_pqc text, admitted_at timestamp with time zone not null",
       "federation_location_proofs_admitted, federation_location_proofs_by_cell, "
       "federation_location_proofs_by_subject_live partial, federation_location_proofs_pkey "
       "unique"},
      {"ruvevavuza", "nodes",
       "node_id text not null, scope text not null, node_type text not null, attributes jsonb "
       "not null, version integer not null, updated_by text not null, updated_at timestamp with "
       "time zone not null, created_at timestamp with time zone not null, signature text, "
       "signing_key_id text, signature_verified boolean not null, original_content_hash bytea, "
       "persist_row_hash text, consolidation_level text not null",
       "nodes_attributes_gin, nodes_pkey unique, nodes_type_scope, nodes_updated_at, "
       "tsdb_summary_level_metric_period partial"},
      {"ruvevavuza", "telemetry_metrics",
       "metric_id uuid not null, metric_name text not null, tenant_id text not null, value "
       "double precision not null, labels jsonb not null, observed_at timestamp with time zone "
       "not null, expires_at timestamp with time zone not null, created_at timestamp with time "
       "zone not null",
       "telemetry_expires, telemetry_metrics_pkey unique, telemetry_window"},
      {"ruvevavuza", "consolidation_locks",
       "period_start timestamp with time zone not null, period_end timestamp with time zone not "
       "null, tenant_id text not null, locked_by text not null, locked_at timestamp with time "
       "zone not null",
       "consolidation_locks_locked_at, consolidation_locks_pkey unique"},
      {"fenralens_secrets", "secrets",
       "secret_uuid uuid not null, encrypted_value bytea not null, encryption_key_ref text not "
       "null, salt bytea not null, nonce bytea not null, description text not null, "
       "sensitivity_level text not null, detected_pattern text not null, context_hint text, "
       "created_at timestamp with time zone not null, last_accessed timestamp with time zone, "
       "access_count bigint not null, source_message_id text, auto_decapsulate_for_actions "
       "ARRAY not null, manual_access_only boolean not null, record_schema_version text not "
       "null, content_hmac bytea",
       "secrets_content_hmac_key unique, secrets_created_at, secrets_pattern, secrets_pkey "
       "unique, secrets_sensitivity, secrets_source_message partial"},
      {"fenralens_secrets", "access_log",
       "log_id bigint not null, secret_uuid uuid, accessor text not null, operation text not "
       "null, action_type text, purpose text, success boolean not null, error text, trace_id "
       "text, thought_id text, created_at timestamp with time zone not null",
       "access_log_accessor, access_log_created_at, access_log_pkey unique, "
       "access_log_secret_uuid partial, access_log_trace_id partial"},
  };
  expect_shapes(db(), cases);

  // The resolution range carries over to the narrower column.
  db().exec(
      "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
      "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
      "VALUES ('k-1', 'pk', 'hybrid', 'agent', 'ref', now(), '{}', '\\x00', 's', 'k-1', now(), "
      "'h', now())");
  // Both ends of the range and the first value beyond each: 0 and 15 are accepted, 16 and -1 are
  // refused. All four fit a smallint, so the refusal is the CHECK's 23514 and not an overflow on
  // the way into the narrower column.
  for (const auto& [resolution, sqlstate] :
       std::vector<std::pair<int, std::optional<std::string>>>{
           {0, std::nullopt}, {15, std::nullopt}, {16, "23514"}, {-1, "23514"}}) {
    SCOPED_TRACE(resolution);
    // Stays empty when the insert goes through, which is how acceptance is written in the list.
    std::optional<std::string> failed;
    // The resolution is bound as a parameter, which the outcome helper has no way to pass, so the
    // error is caught here. The same number shifts asserted_at by as many seconds: the rows for 0
    // and 15 have the same subject and cell but do not carry the same time.
    try {
      db().exec(
          "INSERT INTO fenralens.federation_location_proofs (subject_key_id, cell_id, "
          "cell_resolution, asserted_at, persist_row_hash, admitted_at) VALUES ('k-1', 'c', "
          "$1::int4, now() + make_interval(secs => $1::int4), 'h', now())",
          {resolution});
    } catch (const PgError& error) {
      failed = error.sqlstate();
    }
    EXPECT_EQ(failed, sqlstate);
  }

  // An observation written without labels holds the empty label set.
  db().exec(
      "INSERT INTO ruvevavuza.telemetry_metrics (metric_id, metric_name, tenant_id, value, "
      "observed_at, expires_at) VALUES (gen_random_uuid(), 'm', 't', 1, now(), now())");
  // Labels were left out of the insert above. The column refuses NULL, so without a default that
  // insert would have failed.
  EXPECT_EQ(db().exec("SELECT labels::text FROM ruvevavuza.telemetry_metrics").text(0, 0), "{}");
}

// The tables kept for the agent's records, the ledgers, escrows and archives, the pseudonyms
// and the consensus substrate: every column in order and every index.
TEST_F(SchemaTest, ConsumerTablesHaveTheirColumnsAndIndexes) {
  // The audit envelope of every signed consensus row, and the promotion columns after it.
  const std::string kEnvelope =
      "signature text not null, signing_key_id text not null, signature_verified boolean not "
      "null, original_content_hash bytea, scrub_signature_classical text, scrub_signature_pqc "
      "text, scrub_key_id text, scrub_timestamp timestamp with time zone, pqc_completed_at "
      "timestamp with time zone, persist_row_hash text not null";
  // Kept apart from the envelope because not every signed table has these columns: reconsideration
  // requests and promotion attestations take the envelope alone, while the other signed tables
  // listed below take both.
  const std::string kCanonical =
      "is_canonical boolean not null, canonicalized_at timestamp with time zone";
  // PostgreSQL adds new columns at the end of a table, so a column from a later migration belongs
  // after those already listed. That is why the contributions string continues past the canonical
  // columns and the incident string past created_at. A change to the shared envelope text affects
  // every table that includes it. "public" appears as the schema of the pseudonym table, which is
  // the one table here outside the project's own schemas.
  const std::vector<TableShape> cases = {
      {"fenralens", "ledger_heads",
       "ledger_id text not null, owner_key_id text not null, unit text not null, "
       "standard_version text not null, seq bigint, head_hash text, witness_anchor_ref text, "
       "source_envelope_ref text, created_at timestamp with time zone not null, updated_at "
       "timestamp with time zone not null",
       "idx_ledger_heads_owner, ledger_heads_l1_triple unique, ledger_heads_pkey unique"},
      {"fenralens", "ledger_checkpoints",
       "ledger_id text not null, seq bigint not null, balance_minor text not null, "
       "witness_refs jsonb not null, supersedes_ref text, source_envelope_ref text, created_at"
       " timestamp with time zone not null",
       "ledger_checkpoints_pkey unique"},
      {"fenralens", "ledger_entry_ranges",
       "ledger_id text not null, from_seq bigint not null, to_seq bigint not null, blob_ref "
       "text not null, head_hash_at_to text not null, created_at timestamp with time zone not "
       "null",
       "idx_ledger_entry_ranges_to, ledger_entry_ranges_pkey unique"},
      {"fenralens", "ledger_fork_evidence",
       "evidence_id text not null, ledger_id text not null, seq bigint not null, fork_kind "
       "text not null, evidence_json jsonb not null, detected_at timestamp with time zone not "
       "null",
       "idx_ledger_fork_evidence_ledger, ledger_fork_evidence_pkey unique"},
      {"fenralens", "key_escrows",
       "escrow_id text not null, key_id text not null, org_id text not null, escrow_type text "
       "not null, custodian text not null, status text not null, created_at timestamp with "
       "time zone not null, expires_at timestamp with time zone",
       "idx_key_escrows_key, idx_key_escrows_org, key_escrows_pkey unique"},
      {"public", "fenralens_pseudonyms",
       "original_hash bytea not null, pseudonym text not null, class text not null, created_at"
       " timestamp with time zone not null",
       "fenralens_pseudonyms_class, fenralens_pseudonyms_pkey unique, "
       "fenralens_pseudonyms_pseudonym_key unique"},
      {"fenralens", "audit_archives",
       "archive_id uuid not null, tenant_id text not null, from_ts timestamp with time zone "
       "not null, to_ts timestamp with time zone not null, rows_archived bigint not null, "
       "chain_anchor bytea not null, archive_bytes bytea not null, created_at timestamp with "
       "time zone not null",
       "audit_archives_pkey unique, audit_archives_tenant_range"},
      {"fenralens", "service_correlations",
       "correlation_id text not null, service_type text not null, handler_name text not null, "
       "action_type text not null, request_data jsonb, response_data jsonb, status text not "
       "null, created_at timestamp with time zone not null, updated_at timestamp with time "
       "zone not null, correlation_type text not null, timestamp timestamp with time zone, "
       "metric_name text, metric_value real, log_level text, trace_id text, span_id text, "
       "parent_span_id text, tags jsonb, retention_policy text not null, agent_occurrence_id "
       "text not null",
       "service_correlations_metric_time partial, service_correlations_parent_span partial, "
       "service_correlations_pkey unique, service_correlations_service_recency, "
       "service_correlations_trace_id partial, service_correlations_type_time"},
      {"fenralens", "scheduled_tasks",
       "id text not null, name text not null, goal_description text not null, status text not "
       "null, defer_until timestamp with time zone, schedule_cron text, trigger_prompt text "
       "not null, origin_thought_id text not null, created_at timestamp with time zone not "
       "null, last_triggered_at timestamp with time zone, next_trigger_at timestamp with time "
       "zone, deferral_count integer not null, deferral_history jsonb, created_by_agent text, "
       "agent_occurrence_id text not null",
       "scheduled_tasks_due partial, scheduled_tasks_origin, scheduled_tasks_pkey unique, "
       "scheduled_tasks_status_occurrence"},
      {"fenralens", "deferral_reports",
       "message_id text not null, task_id text not null, thought_id text not null, package "
       "jsonb, created_at timestamp with time zone not null, resolved_at timestamp with time "
       "zone, resolution_notes text",
       "deferral_reports_active partial, deferral_reports_pkey unique, deferral_reports_task, "
       "deferral_reports_thought"},
      {"fenralens", "feedback_mappings",
       "feedback_id text not null, source_message_id text, target_thought_id text, "
       "feedback_type text, created_at timestamp with time zone not null",
       "feedback_mappings_pkey unique, feedback_mappings_source_message partial, "
       "feedback_mappings_thought partial, feedback_mappings_type_recent partial"},
      {"fenralens", "incident_records",
       "incident_id uuid not null, tenant_id text not null, severity text not null, category "
       "text not null, title text not null, description text, correlation_keys jsonb not null,"
       " state text not null, first_seen_at timestamp with time zone not null, last_seen_at "
       "timestamp with time zone not null, resolved_at timestamp with time zone, "
       "resolution_notes text, occurrences integer not null, signature text, signing_key_id "
       "text, signature_verified boolean not null, persist_row_hash text not null, created_at "
       "timestamp with time zone not null, incident_type text, source_component text, "
       "handler_name text, exception_type text, stack_trace text, filename text, line_number "
       "integer, function_name text, impact text, urgency text, detection_method text",
       "incident_correlation_gin, incident_first_seen, incident_open_recent partial, "
       "incident_records_filename_line partial, incident_records_pkey unique, "
       "incident_records_source_component partial"},
      {"fenralens", "maintenance_locks",
       "lock_key text not null, locked_by text, locked_at timestamp with time zone, "
       "lock_timeout_seconds integer not null, metadata jsonb",
       "maintenance_locks_active partial, maintenance_locks_pkey unique"},
      {"fenralens", "creation_ceremonies",
       "ceremony_id text not null, timestamp timestamp with time zone not null, "
       "creator_agent_id text not null, creator_human_id text not null, wise_authority_id text"
       " not null, new_agent_id text not null, new_agent_name text not null, new_agent_purpose"
       " text not null, new_agent_description text, creation_justification text not null, "
       "expected_capabilities text, ethical_considerations text not null, "
       "template_profile_hash text, ceremony_status text not null",
       "creation_ceremonies_creator, creation_ceremonies_new_agent, creation_ceremonies_pkey "
       "unique, creation_ceremonies_timeline, creation_ceremonies_wa"},
      {"fenralens", "continuity_awareness",
       "id text not null, agent_id text not null, shutdown_timestamp timestamp with time zone "
       "not null, is_terminal boolean not null, shutdown_reason text not null, "
       "expected_reactivation timestamp with time zone, initiated_by text not null, "
       "final_thoughts text not null, unfinished_tasks jsonb, reactivation_instructions text, "
       "deferred_goals jsonb, preservation_node_id text not null, preservation_scope text not "
       "null, reactivation_count integer not null",
       "continuity_awareness_active_session partial, continuity_awareness_agent_recent, "
       "continuity_awareness_pkey unique"},
      {"fenralens", "revoked_service_tokens",
       "token_hash text not null, revoked_at timestamp with time zone not null, revoked_by "
       "text not null, reason text not null",
       "revoked_service_tokens_pkey unique"},
      {"fenralens", "identity_sequences",
       "identity text not null, stream text not null, next_value bigint not null, updated_at "
       "timestamp with time zone not null",
       "identity_sequences_pkey unique"},
      {"fenralens", "occurrence_registry",
       "occurrence_id text not null, identity text not null, registered_at timestamp with time"
       " zone not null, last_heartbeat timestamp with time zone not null, expires_at timestamp"
       " with time zone not null, metadata jsonb",
       "occurrence_registry_identity_live, occurrence_registry_pkey unique"},
      {"doveverer", "contributions",
       std::string(
           "contribution_id uuid not null, contribution_type text not null, domain text not null, "
           "language text not null, subject_kind text not null, author_id text not null, payload "
           "jsonb not null, witness_set jsonb, submitted_at timestamp with time zone not null, ") +
           kEnvelope + std::string(", ") + kCanonical +
           std::string(
               ", announcement_priority text, announcement_authority_class text, "
               "media_content_sha256 "
               "text, key_grant_recipient_key_id text, takedown_legal_basis text, "
               "consent_record_subject_key_id text, consent_record_stance text, "
               "consent_record_bilateral_pair_id text, key_grant_scope_id text, key_grant_epoch "
               "bigint, key_grant_scope_kind text"),
       "contributions_announcement_authority_class partial, "
       "contributions_announcement_priority partial, contributions_author, "
       "contributions_canonical partial, contributions_cell, "
       "contributions_consent_record_stance partial, "
       "contributions_consent_record_subject_key_id partial, "
       "contributions_key_grant_recipient_key_id partial, contributions_key_grant_scope_epoch "
       "partial, contributions_media_content_sha256 partial, contributions_pkey unique, "
       "contributions_submitted, contributions_takedown_legal_basis partial, "
       "contributions_type"},
      {"doveverer", "votes",
       std::string(
           "vote_id uuid not null, contribution_id uuid, voter_id text not null, domain text not "
           "null, language text not null, payload jsonb not null, cast_at timestamp with time zone"
           " not null, ") +
           kEnvelope + std::string(", ") + kCanonical,
       "votes_cast_at, votes_cell, votes_contribution partial, votes_pkey unique, votes_voter"},
      {"doveverer", "credits_ledger",
       "contributor_id text not null, domain text not null, language text not null, subject "
       "text not null, balance double precision not null, last_update_contribution uuid, "
       "last_updated_at timestamp with time zone not null, created_at timestamp with time zone"
       " not null",
       "credits_cell, credits_contributor, credits_ledger_pkey unique"},
      {"doveverer", "expertise_ledger",
       "contributor_id text not null, domain text not null, language text not null, expertise "
       "double precision not null, is_active boolean not null, last_updated_at timestamp with "
       "time zone not null, last_update_contribution uuid, created_at timestamp with time zone"
       " not null",
       "expertise_cell, expertise_contributor, expertise_ledger_pkey unique, "
       "expertise_routable partial"},
      {"doveverer", "moderation_events",
       std::string(
           "moderation_id uuid not null, target_contributor text not null, accuser_id text not "
           "null, payload jsonb not null, filed_at timestamp with time zone not null, ") +
           kEnvelope + std::string(", ") + kCanonical,
       "moderation_accuser, moderation_events_pkey unique, moderation_filed_at, "
       "moderation_target"},
      {"doveverer", "slashing_attestations",
       std::string(
           "slashing_id uuid not null, moderation_id uuid not null, adjudicator_id text not null, "
           "payload jsonb not null, attested_at timestamp with time zone not null, ") +
           kEnvelope + std::string(", ") + kCanonical,
       "slashing_adjudicator, slashing_attestations_pkey unique, slashing_attested_at, "
       "slashing_moderation"},
      {"doveverer", "reconsideration_requests",
       std::string(
           "request_id uuid not null, slashing_id uuid not null, requester_id text not null, "
           "payload jsonb not null, requested_at timestamp with time zone not null, ") +
           kEnvelope,
       "reconsideration_req_requester, reconsideration_req_slashing, "
       "reconsideration_requests_pkey unique"},
      {"doveverer", "reconsideration_attestations",
       std::string(
           "reconsideration_id uuid not null, request_id uuid not null, adjudicator_id text not "
           "null, payload jsonb not null, attested_at timestamp with time zone not null, ") +
           kEnvelope + std::string(", ") + kCanonical,
       "reconsideration_att_adjudicator, reconsideration_att_request, "
       "reconsideration_attestations_pkey unique"},
      {"doveverer", "promotion_attestations",
       std::string(
           "attestation_id uuid not null, target_kind text not null, target_ids ARRAY not null, "
           "attested_by text not null, aggregate_evidence jsonb not null, attested_at timestamp "
           "with time zone not null, ") +
           kEnvelope + std::string(", created_at timestamp with time zone not null"),
       "promotion_attestations_attested_at, promotion_attestations_attested_by, "
       "promotion_attestations_pkey unique, promotion_attestations_target_ids_gin, "
       "promotion_attestations_target_kind"},
      {"doveverer", "federation_delivery_attestations",
       "announcement_id uuid not null, announcement_canonical_hash bytea not null, peer_key_id"
       " text not null, peer_pubkey_ed25519_base64 text not null, received_at timestamp with "
       "time zone not null, transport_id text not null, signature_classical bytea not null, "
       "signature_pqc bytea, inserted_at timestamp with time zone not null, signature_verified"
       " boolean not null, persist_row_hash text not null",
       "federation_delivery_attestations_peer, federation_delivery_attestations_pkey unique, "
       "federation_delivery_attestations_received_at"},
      {"doveverer", "scheduled_takedown_actions",
       "notice_contribution_id uuid not null, scheduled_eviction_at timestamp with time zone "
       "not null, status text not null, inserted_at timestamp with time zone not null",
       "idx_scheduled_takedowns_pending partial, scheduled_takedown_actions_pkey unique"},
      {"fenralens", "doveverer_consent_sla_watch",
       "target_contribution_id uuid not null, subject_key_id text not null, revocation_at "
       "timestamp with time zone not null, deadline_at timestamp with time zone not null, "
       "status text not null, inserted_at timestamp with time zone not null",
       "doveverer_consent_sla_watch_pkey unique, idx_consent_sla_watch_pending partial"},
      {"fenralens", "doveverer_revocation_promotion_watch",
       "revocation_contribution_id uuid not null, admitted_at timestamp with time zone not "
       "null, promotion_deadline_at timestamp with time zone not null, status text not null, "
       "inserted_at timestamp with time zone not null",
       "doveverer_revocation_promotion_watch_pkey unique, "
       "idx_revocation_promotion_watch_pending partial"},
  };
  // The layouts say nothing about CHECK and foreign key constraints, which is why their names are
  // looked up separately below.
  expect_shapes(db(), cases);
  // The constraints that refusals name, under their own names.
  for (const char* name :
       {"scheduled_tasks_origin_thought_fk", "deferral_reports_task_fk",
        "deferral_reports_thought_fk", "feedback_mappings_target_thought_fk",
        "incident_records_severity_check", "incident_records_state_check",
        "continuity_awareness_preservation_fk", "ledger_heads_seq_nonneg",
        "ledger_heads_head_pairs", "ledger_heads_l1_triple", "ledger_checkpoints_seq_nonneg",
        "ledger_entry_ranges_from_nonneg", "ledger_entry_ranges_ordered",
        "ledger_fork_evidence_seq_nonneg", "ledger_fork_evidence_kind", "key_escrows_type",
        "key_escrows_status", "contributions_announcement_columns_match_subject_kind",
        "contributions_accord_carrier_humanity_accord_only",
        "contributions_humanity_accord_accord_carrier_only",
        "contributions_takedown_columns_match_subject_kind",
        "contributions_key_grant_columns_match_subject_kind",
        "contributions_consent_record_columns_match_subject_kind"}) {
    // A constraint name need not be unique within a database, so the count has to be exactly one:
    // zero means it was renamed or dropped, two that another table uses the name as well.
    // ledger_heads_l1_triple also appears among the indexes above, because a unique constraint is
    // backed by an index of the same name.
    EXPECT_TRUE(yes(std::string("SELECT count(*) = 1 FROM pg_constraint WHERE conname = '") +
                    name + "'"))
        << name;
  }
}

// The vocabularies, bounds and references of those tables, and what their defaults give.
TEST_F(SchemaTest, ConsumerTablesRefuseWhatTheirRulesForbid) {
  // SQLSTATE of a failed CHECK constraint: a word outside its vocabulary, a number out of bounds,
  // or columns that do not go together.
  const char* kCheck = "23514";
  // SQLSTATE of a duplicate in a primary key or unique constraint.
  const char* kUnique = "23505";
  // SQLSTATE of a broken reference, in both directions: a child naming no parent, and a parent
  // deleted while a child still names it.
  const char* kForeignKey = "23503";
  // The top of a chain of references: the thought names task 't-1', and the scheduled task names
  // thought 'th-1'. The ids have to agree across the three rows.
  const Values task = {{"task_id", "'t-1'"},   {"channel_id", "'c'"},   {"description", "'d'"},
                       {"status", "'active'"}, {"created_at", "now()"}, {"updated_at", "now()"}};
  const Values thought = {{"thought_id", "'th-1'"}, {"source_task_id", "'t-1'"},
                          {"status", "'pending'"},  {"created_at", "now()"},
                          {"updated_at", "now()"},  {"content", "'c'"}};
  // The status is in capitals, unlike the lower-case words of tasks and thoughts; a case below
  // shows that 'completed' in lower case is refused.
  const Values scheduled = {
      {"id", "'s-1'"},         {"name", "'n'"},           {"goal_description", "'g'"},
      {"status", "'PENDING'"}, {"trigger_prompt", "'p'"}, {"origin_thought_id", "'th-1'"},
      {"created_at", "now()"}};
  // Each insert draws a new random id, so variants of this row cannot collide with one another.
  // What refuses them is the column the case has changed.
  const Values incident = {
      {"incident_id", "gen_random_uuid()"}, {"tenant_id", "'t'"},      {"severity", "'high'"},
      {"category", "'service_failure'"},    {"title", "'t'"},          {"state", "'open'"},
      {"first_seen_at", "now()"},           {"last_seen_at", "now()"}, {"persist_row_hash", "'h'"}};
  // Node 'n-1' in scope IDENTITY is the parent of the continuity record below. The reference
  // covers the scope as well as the id.
  const Values node = {{"node_id", "'n-1'"},
                       {"scope", "'IDENTITY'"},
                       {"node_type", "'agent'"},
                       {"attributes", "'{}'"},
                       {"updated_by", "'w'"}};
  // preservation_scope is left out on purpose. The table fills in IDENTITY, which matches the
  // scope of the node, and the check of the defaults at the end reads it back.
  const Values continuity = {{"id", "'ca-1'"},
                             {"agent_id", "'a'"},
                             {"shutdown_timestamp", "now()"},
                             {"is_terminal", "FALSE"},
                             {"shutdown_reason", "'r'"},
                             {"initiated_by", "'op'"},
                             {"final_thoughts", "'f'"},
                             {"preservation_node_id", "'n-1'"}};
  // A ledger as it is registered, with neither head number nor head hash. Those two may be absent
  // together or present together, and the cases add them one at a time.
  const Values head = {{"ledger_id", "'l-1'"},  {"owner_key_id", "'k'"},
                       {"unit", "'credit'"},    {"standard_version", "'1'"},
                       {"created_at", "now()"}, {"updated_at", "now()"}};
  // Covers entries 0 to 9 of ledger 'l-1', so the head of that ledger has to be inserted before
  // this range.
  const Values range = {
      {"ledger_id", "'l-1'"}, {"from_seq", "0"},          {"to_seq", "9"},
      {"blob_ref", "'b'"},    {"head_hash_at_to", "'h'"}, {"created_at", "now()"}};
  // A valid archive of one day with no rows in it: an archive may hold nothing, but its time range
  // may not be empty, as the case with equal ends shows. The anchor is 32 bytes, written as 32
  // repeats of one hex pair.
  const Values archive = {{"archive_id", "gen_random_uuid()"},
                          {"tenant_id", "'t'"},
                          {"from_ts", "'2026-01-01T00:00:00Z'"},
                          {"to_ts", "'2026-01-02T00:00:00Z'"},
                          {"rows_archived", "0"},
                          {"chain_anchor", "decode(repeat('00', 32), 'hex')"},
                          {"archive_bytes", "'\\x5b5d'"}};
  // A proposal uses none of the columns reserved for other subject kinds. The cases add one such
  // column, or change the kind, to reach the rules that tie the two together.
  const Values contribution = {{"contribution_id", "gen_random_uuid()"},
                               {"contribution_type", "'proposal'"},
                               {"domain", "'d'"},
                               {"language", "'en'"},
                               {"subject_kind", "'proposal'"},
                               {"author_id", "'a'"},
                               {"payload", "'{}'"},
                               {"submitted_at", "now()"},
                               {"signature", "'s'"},
                               {"signing_key_id", "'k'"},
                               {"persist_row_hash", "'h'"}};
  // 64 lower-case hex digits in SQL quotes, the written form of a SHA-256 hash. The same length in
  // capitals is refused in a case below.
  const std::string sha = "'" + std::string(64, 'a') + "'";
  // One of two ways to address a key grant: by the hash of the content it opens. No scope or epoch
  // may be present with it.
  const Values key_grant_by_content = {{"subject_kind", "'key_grant'"},
                                       {"key_grant_recipient_key_id", "'k-r'"},
                                       {"media_content_sha256", sha}};
  // The other way: by scope kind, scope id and epoch, without a content hash. The recipient is
  // needed in both.
  const Values key_grant_by_epoch = {{"subject_kind", "'key_grant'"},
                                     {"key_grant_recipient_key_id", "'k-r'"},
                                     {"key_grant_scope_kind", "'stream_epoch'"},
                                     {"key_grant_scope_id", "'s'"},
                                     {"key_grant_epoch", "3"}};
  // A fixed id, unlike the random ones of the other contributions, because the delivery
  // attestations, the watch row, the takedown schedule and the deletes below all have to name this
  // one announcement.
  const char* kAnnouncement = "00000000-0000-4000-8000-0000000000a1";
  // Announcement and peer are the same on each call, so a second valid row is a duplicate.
  // `classical` is a signature length in bytes, while `pqc` is SQL text: NULL, or an expression
  // that makes bytes. The case with 3308 bytes is one short of an ML-DSA-65 signature.
  auto delivery = [&](int classical, const char* pqc) {
    return "INSERT INTO doveverer.federation_delivery_attestations (announcement_id, "
           "announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, received_at, "
           "transport_id, signature_classical, signature_pqc, persist_row_hash) VALUES ('" +
           std::string(kAnnouncement) +
           "', decode(repeat('00', 32), 'hex'), 'peer', 'pk', now(), " +
           "'reticulum', decode(repeat('00', " + std::to_string(classical) + "), 'hex'), " + pqc +
           ", 'h')";
  };
  // As in the other case tables: a statement and the SQLSTATE it must end with, none meaning that
  // it is accepted.
  struct Case {
    const char* what;
    std::string sql;
    std::optional<std::string> sqlstate;
  };
  // Cases share one database and rely on the rows accepted before them: the deferral report needs
  // 't-1' and 'th-1' from the first transaction, and the attestations need the humanity accord
  // announcement. Refused variants take fresh keys where a leftover key would hide the rule: the
  // ledger with a number but no hash uses 'l-3' and unit 'u3', so that neither its id nor its
  // owner, unit and version clash with 'l-1'. Place a new case after the rows it depends on.
  const std::vector<Case> cases = {
      // Agent records: references checked at commit, in any order within one transaction.
      {"a scheduled task, its thought and its task, children first",
       "BEGIN; " + insert_sql("fenralens.scheduled_tasks", scheduled, {}) + "; " +
           insert_sql("fenralens.thoughts", thought, {}) + "; " +
           insert_sql("fenralens.tasks", task, {}) + "; COMMIT",
       std::nullopt},
      {"a scheduled task naming no thought",
       insert_sql("fenralens.scheduled_tasks", scheduled,
                  {{"id", "'s-2'"}, {"origin_thought_id", "'th-x'"}}),
       kForeignKey},
      {"a lower-case scheduled status",
       insert_sql("fenralens.scheduled_tasks", scheduled,
                  {{"id", "'s-3'"}, {"status", "'completed'"}}),
       kCheck},
      {"a negative deferral count",
       insert_sql("fenralens.scheduled_tasks", scheduled,
                  {{"id", "'s-4'"}, {"deferral_count", "-1"}}),
       kCheck},
      {"a deferral report",
       "INSERT INTO fenralens.deferral_reports (message_id, task_id, thought_id) VALUES ('m-1', "
       "'t-1', 'th-1')",
       std::nullopt},
      {"a deferral report naming no task",
       "INSERT INTO fenralens.deferral_reports (message_id, task_id, thought_id) VALUES ('m-2', "
       "'t-x', 'th-1')",
       kForeignKey},
      {"a feedback mapping naming no thought",
       "INSERT INTO fenralens.feedback_mappings (feedback_id, target_thought_id) VALUES ('f-1', "
       "'th-x')",
       kForeignKey},
      {"deleting the task its thought's records still name",
       "DELETE FROM fenralens.tasks WHERE task_id = 't-1'", kForeignKey},
      {"a metric point",
       "INSERT INTO fenralens.service_correlations (correlation_id, service_type, handler_name, "
       "action_type, correlation_type) VALUES ('sc-1', 'llm', 'h', 'a', 'metric')",
       std::nullopt},
      {"an unknown correlation kind",
       "INSERT INTO fenralens.service_correlations (correlation_id, service_type, handler_name, "
       "action_type, correlation_type) VALUES ('sc-2', 'llm', 'h', 'a', 'span')",
       kCheck},
      {"an unknown retention",
       "INSERT INTO fenralens.service_correlations (correlation_id, service_type, handler_name, "
       "action_type, retention_policy) VALUES ('sc-3', 'llm', 'h', 'a', 'forever')",
       kCheck},
      {"an incident of high severity", insert_sql("fenralens.incident_records", incident, {}),
       std::nullopt},
      {"an incident of fatal severity",
       insert_sql("fenralens.incident_records", incident, {{"severity", "'fatal'"}}), kCheck},
      {"an incident in an unknown state",
       insert_sql("fenralens.incident_records", incident, {{"state", "'reopened'"}}), kCheck},
      {"an incident that never occurred",
       insert_sql("fenralens.incident_records", incident, {{"occurrences", "0"}}), kCheck},
      {"a lock that never times out",
       "INSERT INTO fenralens.maintenance_locks (lock_key, lock_timeout_seconds) VALUES ('l', 0)",
       kCheck},
      {"a continuity record before its node",
       "BEGIN; " + insert_sql("fenralens.continuity_awareness", continuity, {}) + "; " +
           insert_sql("ruvevavuza.nodes", node, {}) + "; COMMIT",
       std::nullopt},
      {"a continuity record after its node",
       "BEGIN; " + insert_sql("ruvevavuza.nodes", node, {{"node_id", "'n-2'"}}) + "; " +
           insert_sql("fenralens.continuity_awareness", continuity,
                      {{"id", "'ca-2'"}, {"preservation_node_id", "'n-2'"}}) +
           "; COMMIT",
       std::nullopt},
      {"a continuity record whose node is in another scope",
       insert_sql("fenralens.continuity_awareness", continuity,
                  {{"id", "'ca-3'"}, {"preservation_scope", "'LOCAL'"}}),
       kForeignKey},
      {"a negative reactivation count",
       insert_sql("fenralens.continuity_awareness", continuity,
                  {{"id", "'ca-4'"}, {"reactivation_count", "-1"}}),
       kCheck},
      {"a ceremony of an unknown status",
       "INSERT INTO fenralens.creation_ceremonies VALUES ('cc', now(), 'a', 'h', 'wa', 'b', 'B', "
       "'p', NULL, 'j', NULL, 'e', NULL, 'approved')",
       kCheck},
      // Ledgers and escrows.
      {"a ledger without a head", insert_sql("fenralens.ledger_heads", head, {}), std::nullopt},
      {"a second ledger of that owner, unit and version",
       insert_sql("fenralens.ledger_heads", head, {{"ledger_id", "'l-2'"}}), kUnique},
      {"a head number without its hash",
       insert_sql("fenralens.ledger_heads", head,
                  {{"ledger_id", "'l-3'"}, {"unit", "'u3'"}, {"seq", "4"}}),
       kCheck},
      {"a head hash without its number",
       insert_sql("fenralens.ledger_heads", head,
                  {{"ledger_id", "'l-4'"}, {"unit", "'u4'"}, {"head_hash", "'h'"}}),
       kCheck},
      {"a negative head number",
       insert_sql("fenralens.ledger_heads", head,
                  {{"ledger_id", "'l-5'"}, {"unit", "'u5'"}, {"seq", "-1"}, {"head_hash", "'h'"}}),
       kCheck},
      {"an entry range", insert_sql("fenralens.ledger_entry_ranges", range, {}), std::nullopt},
      {"an entry range ending before it starts",
       insert_sql("fenralens.ledger_entry_ranges", range, {{"from_seq", "10"}, {"to_seq", "9"}}),
       kCheck},
      {"an entry range of an unknown ledger",
       insert_sql("fenralens.ledger_entry_ranges", range, {{"ledger_id", "'l-x'"}}), kForeignKey},
      {"a checkpoint of an unknown ledger",
       "INSERT INTO fenralens.ledger_checkpoints (ledger_id, seq, balance_minor, witness_refs, "
       "created_at) VALUES ('l-x', 0, '0', '[]', now())",
       kForeignKey},
      {"fork evidence of an unregistered ledger",
       "INSERT INTO fenralens.ledger_fork_evidence VALUES ('e-1', 'l-x', 0, 'double_head', '{}', "
       "now())",
       std::nullopt},
      {"fork evidence of an unknown kind",
       "INSERT INTO fenralens.ledger_fork_evidence VALUES ('e-2', 'l-x', 0, 'split', '{}', now())",
       kCheck},
      {"an escrow of an unknown kind",
       "INSERT INTO fenralens.key_escrows VALUES ('x-1', 'k', 'o', 'notary', 'c', 'active', now(), "
       "NULL)",
       kCheck},
      {"an escrow in an unknown state",
       "INSERT INTO fenralens.key_escrows VALUES ('x-2', 'k', 'o', 'steward', 'c', 'lost', now(), "
       "NULL)",
       kCheck},
      // Archives and pseudonyms.
      {"an archive", insert_sql("fenralens.audit_archives", archive, {}), std::nullopt},
      {"an archive of an empty range",
       insert_sql("fenralens.audit_archives", archive, {{"to_ts", "'2026-01-01T00:00:00Z'"}}),
       kCheck},
      {"an archive anchored to 31 bytes",
       insert_sql("fenralens.audit_archives", archive,
                  {{"chain_anchor", "decode(repeat('00', 31), 'hex')"}}),
       kCheck},
      {"a pseudonym",
       "INSERT INTO public.fenralens_pseudonyms (original_hash, pseudonym, class) VALUES "
       "('\\x01', 'user_b21e', 'user')",
       std::nullopt},
      {"the same pseudonym for another identifier",
       "INSERT INTO public.fenralens_pseudonyms (original_hash, pseudonym, class) VALUES "
       "('\\x02', 'user_b21e', 'user')",
       kUnique},
      // Contributions: each subject kind's columns belong to that kind.
      {"a proposal", insert_sql("doveverer.contributions", contribution, {}), std::nullopt},
      {"a proposal with a content hash and a bilateral pair",
       insert_sql("doveverer.contributions", contribution,
                  {{"media_content_sha256", sha}, {"consent_record_bilateral_pair_id", "'p'"}}),
       std::nullopt},
      {"a proposal with an announcement priority",
       insert_sql("doveverer.contributions", contribution, {{"announcement_priority", "'urgent'"}}),
       kCheck},
      {"a proposal with a legal basis",
       insert_sql("doveverer.contributions", contribution,
                  {{"takedown_legal_basis", "'court_order'"}}),
       kCheck},
      {"a proposal with a consent stance",
       insert_sql("doveverer.contributions", contribution,
                  {{"consent_record_stance", "'granted'"}}),
       kCheck},
      {"a proposal with a key-grant recipient",
       insert_sql("doveverer.contributions", contribution,
                  {{"key_grant_recipient_key_id", "'k-r'"}}),
       kCheck},
      {"a proposal with a key-grant epoch",
       insert_sql("doveverer.contributions", contribution, {{"key_grant_epoch", "1"}}), kCheck},
      {"an accord-carrying announcement of the humanity accord",
       insert_sql("doveverer.contributions", contribution,
                  {{"contribution_id", std::string("'") + kAnnouncement + "'"},
                   {"subject_kind", "'federation_announcement'"},
                   {"announcement_priority", "'accord_carrier'"},
                   {"announcement_authority_class", "'humanity_accord'"}}),
       std::nullopt},
      {"an accord-carrying announcement of a root authority",
       insert_sql("doveverer.contributions", contribution,
                  {{"subject_kind", "'federation_announcement'"},
                   {"announcement_priority", "'accord_carrier'"},
                   {"announcement_authority_class", "'root_wa'"}}),
       kCheck},
      {"an urgent announcement of the humanity accord",
       insert_sql("doveverer.contributions", contribution,
                  {{"subject_kind", "'federation_announcement'"},
                   {"announcement_priority", "'urgent'"},
                   {"announcement_authority_class", "'humanity_accord'"}}),
       kCheck},
      {"a takedown notice without its content",
       insert_sql("doveverer.contributions", contribution,
                  {{"subject_kind", "'takedown_notice'"}, {"takedown_legal_basis", "'dmca_512'"}}),
       kCheck},
      {"a content hash in upper case",
       insert_sql("doveverer.contributions", contribution,
                  {{"media_content_sha256", "'" + std::string(64, 'A') + "'"}}),
       kCheck},
      {"a key grant addressed by content",
       insert_sql("doveverer.contributions", merged(contribution, key_grant_by_content), {}),
       std::nullopt},
      {"a key grant addressed by scope and epoch",
       insert_sql("doveverer.contributions", merged(contribution, key_grant_by_epoch), {}),
       std::nullopt},
      {"a key grant addressed both ways",
       insert_sql("doveverer.contributions", merged(contribution, key_grant_by_content),
                  {{"key_grant_epoch", "3"}}),
       kCheck},
      {"a key grant without a recipient",
       insert_sql("doveverer.contributions", merged(contribution, key_grant_by_epoch),
                  {{"key_grant_recipient_key_id", "NULL"}}),
       kCheck},
      {"a consent record without its stance",
       insert_sql("doveverer.contributions", contribution,
                  {{"subject_kind", "'consent_record'"}, {"consent_record_subject_key_id", "'k'"}}),
       kCheck},
      // Delivery attestations and what they hold on to.
      {"a delivery attestation", delivery(64, "NULL"), std::nullopt},
      {"a second one by the same peer", delivery(64, "NULL"), kUnique},
      {"a 63-byte classical signature", delivery(63, "NULL"), kCheck},
      {"a post-quantum signature of the wrong size",
       delivery(64, "decode(repeat('00', 3308), 'hex')"), kCheck},
      {"deleting an attested announcement",
       std::string("DELETE FROM doveverer.contributions WHERE contribution_id = '") +
           kAnnouncement + "'",
       kForeignKey},
      {"an expertise above one",
       "INSERT INTO doveverer.expertise_ledger (contributor_id, domain, language, expertise) "
       "VALUES ('c', 'd', 'en', 1.5)",
       kCheck},
      {"a promotion of an unknown kind",
       "INSERT INTO doveverer.promotion_attestations (attestation_id, target_kind, target_ids, "
       "attested_by, aggregate_evidence, attested_at, signature, signing_key_id, "
       "persist_row_hash) VALUES (gen_random_uuid(), 'ticket', '{}', 'a', '{}', now(), 's', 'k', "
       "'h')",
       kCheck},
  };
  // Scripts that open a transaction are rolled back by the helper when refused, so one failing
  // case does not block the connection for those after it.
  for (const Case& c : cases) EXPECT_EQ(outcome(db(), c.sql), c.sqlstate) << c.what;

  // The defaults the agent's records rely on.
  PgResult row = db().exec(
      "SELECT status, correlation_type, retention_policy, agent_occurrence_id, "
      "created_at IS NOT NULL FROM fenralens.service_correlations WHERE correlation_id = 'sc-1'");
  // The metric point named five columns, of which only the correlation type is among those read
  // here. The other four values come from the table's defaults: "pending", "raw", "default" and a
  // creation time.
  EXPECT_EQ(row.text(0, 0), "pending");
  EXPECT_EQ(row.text(0, 1), "metric");
  EXPECT_EQ(row.text(0, 2), "raw");
  EXPECT_EQ(row.text(0, 3), "default");
  EXPECT_TRUE(row.boolean(0, 4));
  // The record was written without a scope or a count, so the string joins two defaults. It was
  // accepted before its node in the same transaction, which could not have worked had the default
  // scope differed from that of the node.
  EXPECT_EQ(db().exec("SELECT preservation_scope || ':' || reactivation_count FROM "
                      "fenralens.continuity_awareness WHERE id = 'ca-1'")
                .text(0, 0),
            "IDENTITY:0");
  // No WHERE is needed because one incident was accepted and its three variants were refused. The
  // values are an empty list of correlation keys, one occurrence and an unverified signature.
  EXPECT_EQ(db().exec("SELECT correlation_keys::text || ':' || occurrences || ':' || "
                      "signature_verified FROM fenralens.incident_records")
                .text(0, 0),
            "[]:1:false");

  // Deleting a contribution takes its watchers along; its takedown schedule holds it.
  db().exec_script("INSERT INTO fenralens.doveverer_revocation_promotion_watch VALUES ('" +
                   std::string(kAnnouncement) + "', now(), now(), 'pending', now())");
  // The attestations also hold on to the announcement, as a case above showed. With them gone, the
  // refusal that follows can be blamed on the takedown schedule alone.
  db().exec_script("DELETE FROM doveverer.federation_delivery_attestations");
  // The insert names the announcement although it is not a takedown notice; for this test it is
  // enough that the id exists. A failure here throws and ends the test, since the steps after it
  // need the row.
  db().exec_script(
      "INSERT INTO doveverer.scheduled_takedown_actions (notice_contribution_id, "
      "scheduled_eviction_at, status) VALUES ('" +
      std::string(kAnnouncement) + "', now(), 'pending')");
  // Refused while the schedule names the contribution, and the watch row is still present as well
  // because a refused delete changes nothing.
  EXPECT_EQ(outcome(db(), std::string("DELETE FROM doveverer.contributions WHERE "
                                      "contribution_id = '") +
                              kAnnouncement + "'"),
            kForeignKey);
  db().exec_script("DELETE FROM doveverer.scheduled_takedown_actions");
  // The same delete as before, with the schedule row removed in between, so the change of outcome
  // is due to that row.
  EXPECT_EQ(outcome(db(), std::string("DELETE FROM doveverer.contributions WHERE "
                                      "contribution_id = '") +
                              kAnnouncement + "'"),
            std::nullopt);
  // The watch row was not deleted by hand and did not block the delete, so it went together with
  // the contribution it names.
  EXPECT_EQ(
      db().exec("SELECT count(*) FROM fenralens.doveverer_revocation_promotion_watch").int64(0, 0),
      0);

  // Once nothing names its thought, deleting the task takes the thought along.
  db().exec_script("DELETE FROM fenralens.scheduled_tasks; DELETE FROM fenralens.deferral_reports");
  // The same delete was refused in the list of cases. The thought itself did not stand in its way
  // then; the records naming that thought and task did, and both their tables have just been
  // emptied. The feedback table needs no clearing, because its one insert was refused.
  EXPECT_EQ(outcome(db(), "DELETE FROM fenralens.tasks WHERE task_id = 't-1'"), std::nullopt);
  // 'th-1' was the only thought stored, so an empty table shows that it was removed along with its
  // task.
  EXPECT_EQ(db().exec("SELECT count(*) FROM fenralens.thoughts").int64(0, 0), 0);
}

}  // namespace
}  // namespace fenra::store::postgres
