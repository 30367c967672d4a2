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

}  // namespace
}  // namespace fenra::store::postgres
