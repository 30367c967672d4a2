// What the PostgreSQL migrations build: the schemas, the read-only role and the rules of the
// trace tables, against the server that scripts/with-postgres starts (FENRA_TEST_POSTGRES_URL).
// Each test migrates a database of its own.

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
  void SetUp() override {
    REQUIRE_SERVER();
    scratch_.emplace("fenra_schema");
    run_migrations(*PostgresBackend::open(scratch_->url()));
    db_.emplace(scratch_->connect());
  }
  void TearDown() override {
    db_.reset();  // before the database goes
    scratch_.reset();
  }
  PgConnection& db() { return *db_; }
  bool yes(const std::string& query) { return db().exec(query).boolean(0, 0); }

  std::optional<test::ScratchDatabase> scratch_;
  std::optional<PgConnection> db_;
};

using SchemaTest = MigratedDatabase;

TEST_F(SchemaTest, CreatesTheFiveSchemasAndTheTraceTables) {
  for (const char* schema :
       {"fenralens", "doveverer", "fenralens_secrets", "ruvevavuza", "fenralens_derived"}) {
    EXPECT_TRUE(yes(std::string("SELECT to_regnamespace('") + schema + "') IS NOT NULL")) << schema;
  }
  for (const char* table : {"fenralens.trace_events", "fenralens.trace_llm_calls",
                            "fenralens.trace_thought_signatures", "fenralens.accord_public_keys"}) {
    EXPECT_TRUE(yes(std::string("SELECT to_regclass('") + table + "') IS NOT NULL")) << table;
  }
  // The per-event post-quantum columns never exist: the signature is kept per thought.
  EXPECT_EQ(db().exec("SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                      "'fenralens' AND table_name = 'trace_events' AND column_name IN "
                      "('signature_ml_dsa_65', 'pubkey_ml_dsa_65')")
                .int64(0, 0),
            0);
}

TEST_F(SchemaTest, ReaderRoleReadsEveryFenralensTableNowAndLaterAndWritesNothing) {
  EXPECT_FALSE(yes("SELECT rolcanlogin FROM pg_roles WHERE rolname = 'fenralens_reader'"));
  db().exec_script("CREATE TABLE fenralens.made_later (a int)");
  struct Case {
    std::string query;
    bool granted;
  };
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
    if (m.name == "readonly_role") db().exec_script(m.script);
  }
  EXPECT_EQ(
      db().exec("SELECT count(*) FROM pg_roles WHERE rolname = 'fenralens_reader'").int64(0, 0), 1);
  EXPECT_TRUE(
      yes("SELECT has_table_privilege('fenralens_reader', 'fenralens.trace_events', "
          "'SELECT')"));
}

// Inserts one event: the required columns with plain values, replaced or joined by `set`
// (column, SQL value); columns named nowhere take their defaults. Gives the SQLSTATE of a refusal.
std::optional<std::string> insert_event(
    PgConnection& db, const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::pair<std::string, std::string>> values = {
      {"trace_id", "'t'"}, {"thought_id", "'th'"},       {"event_type", "'DMA_RESULTS'"},
      {"ts", "now()"},     {"trace_level", "'generic'"}, {"payload", "'{}'"}};
  for (const auto& [column, value] : set) {
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const auto& entry) { return entry.first == column; });
    if (it == values.end()) {
      values.emplace_back(column, value);
    } else {
      it->second = value;
    }
  }
  std::string columns;
  std::string literals;
  for (const auto& [column, value] : values) {
    columns += (columns.empty() ? "" : ", ") + column;
    literals += (literals.empty() ? "" : ", ") + value;
  }
  try {
    db.exec_script("INSERT INTO fenralens.trace_events (" + columns + ") VALUES (" + literals +
                   ")");
    return std::nullopt;
  } catch (const PgError& e) {
    return e.sqlstate().value_or("no code");
  }
}

TEST_F(SchemaTest, TraceEventsRefuseWordsOutsideTheirVocabulariesAndMissingValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::optional<std::string> sqlstate;
  };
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
  ASSERT_EQ(insert_event(db(), {{"agent_id_hash", "'defaults'"}}), std::nullopt);
  PgResult row = db().exec(
      "SELECT cohort_scope, verification_source, signature_verified, pii_scrubbed, "
      "attempt_index FROM fenralens.trace_events WHERE agent_id_hash = 'defaults'");
  EXPECT_EQ(row.text(0, 0), "federation");
  EXPECT_EQ(row.text(0, 1), "persist");
  EXPECT_FALSE(row.boolean(0, 2));
  EXPECT_FALSE(row.boolean(0, 3));
  EXPECT_EQ(row.int32(0, 4), 0);
}

TEST_F(SchemaTest, DedupKeySpansShardAgentTraceThoughtTypeAttemptAndTime) {
  const std::string conflict =
      " ON CONFLICT (shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, "
      "ts) DO NOTHING";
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
  EXPECT_EQ(insert("7", "a", 0, t0), 1);
  struct Case {
    const char* what;
    std::string shard;
    std::string agent;
    int attempt;
    std::string ts;
    std::int64_t stored;
  };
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
  const std::string signature =
      "INSERT INTO fenralens.trace_thought_signatures (thought_id, signature_ml_dsa_65, "
      "pqc_key_id) VALUES ('th', $1, 'k') ON CONFLICT (thought_id) DO NOTHING";
  EXPECT_EQ(db().exec(signature, {"first"}).affected(), 1);
  EXPECT_EQ(db().exec(signature, {"second"}).affected(), 0);
  EXPECT_EQ(
      db().exec("SELECT signature_ml_dsa_65 FROM fenralens.trace_thought_signatures").text(0, 0),
      "first");

  const std::string key =
      "INSERT INTO fenralens.accord_public_keys (key_id, public_key_base64, algorithm) VALUES "
      "('agent-key', $1, 'ed25519') ON CONFLICT (key_id) DO NOTHING";
  db().exec(key, {"AAAA"});
  db().exec(key, {"BBBB"});
  PgResult row = db().exec(
      "SELECT public_key_base64, created_at IS NOT NULL FROM fenralens.accord_public_keys");
  EXPECT_EQ(row.text(0, 0), "AAAA");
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
    const char* status;
    bool indexed;
  };
  for (const Case& c : std::vector<Case>{{"NULL", true}, {"'timeout'", true}, {"'ok'", false}}) {
    const std::string query = "SELECT " + std::string(c.status) + "::text AS status";
    EXPECT_EQ(yes("SELECT (" + predicate + ") IS TRUE FROM (" + query + ") s"), c.indexed)
        << c.status;
  }
}

// The columns of a table in their order: name, type, and "not null" where the column refuses
// NULL, as information_schema states them.
std::string columns_of(PgConnection& db, const std::string& schema, const std::string& table) {
  return db
      .exec(
          "SELECT string_agg(column_name || ' ' || data_type || CASE is_nullable WHEN 'NO' THEN "
          "' not null' ELSE '' END, ', ' ORDER BY ordinal_position) FROM "
          "information_schema.columns WHERE table_schema = $1 AND table_name = $2",
          {schema, table})
      .text(0, 0);
}

TEST_F(SchemaTest, DerivedDenyListReceiptAndAggregationTablesHaveTheirColumns) {
  struct Case {
    const char* schema;
    const char* table;
    std::string columns;
  };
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
  for (const Case& c : cases) EXPECT_EQ(columns_of(db(), c.schema, c.table), c.columns) << c.table;

  // The rollup's watermark row is there before any refresh.
  PgResult meta = db().exec(
      "SELECT count(*), bool_and(id), bool_and(last_refreshed_ts IS NULL) FROM "
      "fenralens.trace_events_factor_rollup_meta");
  EXPECT_EQ(meta.int64(0, 0), 1);
  EXPECT_TRUE(meta.boolean(0, 1));
  EXPECT_TRUE(meta.boolean(0, 2));
}

TEST_F(SchemaTest, DerivedDenyListReceiptAndAggregationTablesRefuseWhatTheirRulesForbid) {
  db().exec_script(
      "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
      "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
      "VALUES ('k-1', 'pk', 'hybrid', 'agent', 'ref', now(), '{}', '\\x00', 's', 'k-1', now(), "
      "'h', now())");
  auto outcome = [&](const std::string& sql) -> std::optional<std::string> {
    try {
      db().exec_script(sql);
      return std::nullopt;
    } catch (const PgError& e) {
      return e.sqlstate().value_or("no code");
    }
  };
  auto rollup = [](const char* agent) {
    return std::string(
               "INSERT INTO fenralens.trace_events_factor_rollup_1h (bucket_start, "
               "agent_id_hash) VALUES ('2026-01-01T10:00:00Z', ") +
           agent + ")";
  };
  auto bundle = [](int version, const char* current, const char* corpus_n, int ed_len,
                   int pq_len) {
    return "INSERT INTO fenralens_derived.calibration_bundles (dozizoz_calibration_version, "
           "projection_version, calibrated_at, calibration_corpus_sha256, calibration_corpus_n, "
           "sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, "
           "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id) VALUES (" +
           std::to_string(version) + ", 'crc-v1', now(), 'd', " + corpus_n +
           ", 1, 0.5, '{}', '{}', " + current + ", '\\x01', decode(repeat('00', " +
           std::to_string(ed_len) + "), 'hex'), decode(repeat('00', " + std::to_string(pq_len) +
           "), 'hex'), 'k-1')";
  };
  auto edge = [](const char* id, const char* key, const char* kind, const char* severity) {
    return std::string(
               "INSERT INTO fenralens.edge_detection_events (detection_id, tenant_id, "
               "detector_kind, subject_key_id, observed_at, evidence, severity, signature, "
               "signing_key_id, persist_row_hash) VALUES ('") +
           id + "', 't', '" + kind + "', '" + key + "', now(), '{}', '" + severity +
           "', 's', 'k-1', 'h')";
  };
  auto receipt = [](int k, int root_len) {
    return "INSERT INTO fenralens.federation_stream_delivery_receipts (stream_id, "
           "subscriber_key_id, k, chunk_root, signature_blob, received_at) VALUES ('s', 'sub', " +
           std::to_string(k) + ", decode(repeat('ab', " + std::to_string(root_len) +
           "), 'hex'), '\\x7b7d', now())";
  };
  const char* kEdgeId = "00000000-0000-4000-8000-000000000001";
  struct Case {
    const char* what;
    std::string sql;
    std::optional<std::string> sqlstate;
  };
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
       edge("00000000-0000-4000-8000-000000000002", "k-9", "excessive_recursion", "warn"),
       "23503"},
      {"a lens severity word",
       edge("00000000-0000-4000-8000-000000000003", "k-1", "excessive_recursion", "warning"),
       "23514"},
      {"an unknown detector",
       edge("00000000-0000-4000-8000-000000000004", "k-1", "probe", "info"), "23514"},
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
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.sqlstate) << c.what;

  // What the refusals left: one rollup row, two bundles of which one is current, a deny rule
  // that starts with no hits.
  EXPECT_EQ(db().exec("SELECT count(*) FROM fenralens.trace_events_factor_rollup_1h").int64(0, 0),
            1);
  EXPECT_EQ(db().exec("SELECT string_agg(dozizoz_calibration_version::text || ':' || "
                      "is_current::text, ',' ORDER BY dozizoz_calibration_version) FROM "
                      "fenralens_derived.calibration_bundles")
                .text(0, 0),
            "1:true,2:false");
  EXPECT_EQ(db().exec("SELECT hits FROM fenralens.blackhole_rules").int64(0, 0), 0);
}

}  // namespace
}  // namespace fenra::store::postgres
