/*
 * Checks the SELECT lists that fold all event rows of one trace into a single summary row, one
 * list for SQLite and one for PostgreSQL. Three tests compare the generated SQL text; the other
 * two run a list against a real database and compare the folded values. Both database tests load
 * the same six rows from one_trace(), so a change there moves the expected values of both. The
 * results differ only in form: SQLite gives booleans as 0 and 1, PostgreSQL as f and t. The
 * PostgreSQL test needs a server named by an environment variable.
 */
#include "fenra/store/common/trace_summary_columns.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"

namespace fenra::store {
namespace {

using records::ReasoningEventType;
using records::TraceLevel;

// Columns taken from the event row itself. The query groups by trace_id, so each one is wrapped in
// an aggregate; the earliest and latest ts become started_at and completed_at. The text ends with
// a comma and a space, so the payload columns can follow directly.
constexpr std::string_view kPrefixSqlite =
    "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, "
    "MIN(agent_id_hash) AS agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS "
    "agent_role, MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS "
    "deployment_type, MIN(ts) AS started_at, MAX(ts) AS completed_at, MAX(admitted_at) AS "
    "admitted_at, MIN(trace_level) AS trace_level, MIN(schema_version) AS schema_version, "
    "MIN(signature_verified) AS signature_verified, MIN(cognitive_state) AS cognitive_state, "
    "MIN(signing_key_id) AS agent_key_id, ";
// Starts with the separator, so the payload columns before it must not end with one. The costs
// fold with MAX and are not summed.
constexpr std::string_view kSuffix =
    ", MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, MAX(cost_usd) AS "
    "cost_usd";

// Builds one expected payload column. The CASE has no ELSE, so rows of other event types yield
// NULL, which the aggregates skip. For example, MIN, ACTION_RESULT, success and action_success
// give MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END) AS
// action_success.
std::string sqlite_column(std::string_view aggregate, std::string_view type,
                          std::string_view member, std::string_view alias) {
  return std::string(aggregate) + "(CASE WHEN event_type = '" + std::string(type) +
         "' THEN json_extract(payload, '$." + std::string(member) + "') END) AS " +
         std::string(alias);
}

TEST(TraceSummaryColumns, SqliteSelectListIsExact) {
  // Written out by hand instead of taken from summary_contract_fields(), so a changed contract
  // shows up as a failure here. Order counts, because the whole string is compared. On 0 and 1
  // flags MIN acts as "all true" and MAX as "at least one true", which is why the passed flags use
  // MIN while the fragility and override flags use MAX.
  const std::vector<std::string> columns = {
      sqlite_column("MAX", "THOUGHT_START", "thought_type", "thought_type"),
      sqlite_column("MAX", "THOUGHT_START", "thought_depth", "thought_depth"),
      sqlite_column("AVG", "DMA_RESULTS", "csdma_plausibility_score", "csdma_plausibility_score"),
      sqlite_column("AVG", "DMA_RESULTS", "dsdma_domain_alignment", "dsdma_domain_alignment"),
      sqlite_column("MAX", "DMA_RESULTS", "dsdma_domain", "dsdma_domain"),
      sqlite_column("AVG", "IDMA_RESULT", "idma_k_eff", "idma_k_eff"),
      sqlite_column("AVG", "IDMA_RESULT", "idma_correlation_risk", "idma_correlation_risk"),
      sqlite_column("MAX", "IDMA_RESULT", "idma_fragility_flag", "idma_fragility_flag"),
      sqlite_column("MAX", "IDMA_RESULT", "idma_phase", "idma_phase"),
      sqlite_column("MIN", "CONSCIENCE_RESULT", "conscience_passed", "conscience_passed"),
      sqlite_column("MAX", "CONSCIENCE_RESULT", "action_was_overridden", "action_was_overridden"),
      sqlite_column("MIN", "CONSCIENCE_RESULT", "entropy_passed", "entropy_passed"),
      sqlite_column("MIN", "CONSCIENCE_RESULT", "coherence_passed", "coherence_passed"),
      sqlite_column("MIN", "CONSCIENCE_RESULT", "optimization_veto_passed",
                    "optimization_veto_passed"),
      sqlite_column("MIN", "CONSCIENCE_RESULT", "epistemic_humility_passed",
                    "epistemic_humility_passed"),
      sqlite_column("MAX", "ACTION_RESULT", "action_executed", "selected_action"),
      sqlite_column("MIN", "ACTION_RESULT", "success", "action_success"),
  };
  std::string expected(kPrefixSqlite);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += columns[i];
  }
  expected += kSuffix;
  EXPECT_EQ(sqlite_trace_summary_columns(), expected);
  EXPECT_EQ(&sqlite_trace_summary_columns(), &sqlite_trace_summary_columns());  // built once
}

TEST(TraceSummaryColumns, PostgresSelectListDiffersInVerificationAndExpressions) {
  const std::string& list = postgres_trace_summary_columns();
  std::string prefix(kPrefixSqlite);
  // PostgreSQL has no MIN over booleans, so this column uses BOOL_AND. The 23 is the length of
  // "MIN(signature_verified)"; the alias after it stays as it is.
  prefix.replace(prefix.find("MIN(signature_verified)"), 23, "BOOL_AND(signature_verified)");
  EXPECT_EQ(list.substr(0, prefix.size()), prefix);
  EXPECT_EQ(list.substr(list.size() - kSuffix.size()), kSuffix);
  // What lies between prefix and suffix must be exactly the rendered contract fields, with no
  // extra separator at either end.
  EXPECT_EQ(list.substr(prefix.size(), list.size() - prefix.size() - kSuffix.size()),
            render_summary_columns_postgres(summary_contract_fields()));
  // One sample for each kind of cast. The ->> operator returns text, so numbers and booleans must
  // be cast before they are folded; as text, '10' would sort below '9'. The last sample runs on
  // into the cost columns, which shows that action_success is the final payload column.
  for (const char* column : {
           "MAX(payload->>'thought_type') FILTER (WHERE event_type = 'THOUGHT_START') AS "
           "thought_type, ",
           "MAX((payload->>'thought_depth')::int) FILTER (WHERE event_type = 'THOUGHT_START') "
           "AS thought_depth, ",
           "AVG((payload->>'idma_k_eff')::float8) FILTER (WHERE event_type = 'IDMA_RESULT') AS "
           "idma_k_eff, ",
           "BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE event_type = "
           "'IDMA_RESULT') AS idma_fragility_flag, ",
           "BOOL_AND((payload->>'success')::bool) FILTER (WHERE event_type = 'ACTION_RESULT') "
           "AS action_success, MAX(cost_llm_calls)",
       }) {
    EXPECT_NE(list.find(column), std::string::npos) << column;
  }
}

TEST(TraceSummaryColumns, LevelConditionsOfBothRenderers) {
  // A field's minimum level admits that level and the ones above it: Detailed becomes a list of
  // two levels, FullTraces a plain comparison. The condition sits inside the CASE or FILTER, so a
  // row of a lower level is ignored for that column but still counts for the others.
  const SummaryField fields[] = {
      {ReasoningEventType::DmaResults, "m1", "a1", TraceLevel::Detailed, SummaryAggregate::kAvgF64},
      {ReasoningEventType::LlmCall, "m2", "a2", TraceLevel::FullTraces, SummaryAggregate::kBoolOr},
  };
  // SQLite needs no cast, because json_extract already returns a typed value, and kBoolOr turns
  // into MAX over 0 and 1.
  EXPECT_EQ(render_summary_columns_sqlite(fields),
            "AVG(CASE WHEN event_type = 'DMA_RESULTS' AND trace_level IN ('detailed', "
            "'full_traces') THEN json_extract(payload, '$.m1') END) AS a1, "
            "MAX(CASE WHEN event_type = 'LLM_CALL' AND trace_level = 'full_traces' THEN "
            "json_extract(payload, '$.m2') END) AS a2");
  EXPECT_EQ(render_summary_columns_postgres(fields),
            "AVG((payload->>'m1')::float8) FILTER (WHERE event_type = 'DMA_RESULTS' AND "
            "trace_level IN ('detailed', 'full_traces')) AS a1, "
            "BOOL_OR((payload->>'m2')::bool) FILTER (WHERE event_type = 'LLM_CALL' AND "
            "trace_level = 'full_traces') AS a2");
  // No fields give an empty string, without a stray separator.
  EXPECT_EQ(render_summary_columns_sqlite({}), "");
}

// Makes one event row. The trace and agent are fixed, so all rows made here fall into the same
// group; the cost fields stay unset for the caller to fill. The payload text must be a JSON
// object, whose members are copied one by one into the row.
records::TraceEventRow event(std::string thought_id, ReasoningEventType type, std::string ts,
                             std::string payload) {
  records::TraceEventRow row;
  row.trace_id = "trace-1";
  row.thought_id = std::move(thought_id);
  row.event_type = type;
  row.ts = base::parse_rfc3339(ts);
  row.agent_id_hash = "agent-hash-1";
  row.trace_level = TraceLevel::Generic;
  row.signature = "c2ln";
  row.signing_key_id = "agent-key";
  row.schema_version = "2.7.0";
  row.cohort_scope = "federation";
  row.signature_verified = true;
  // The parsed value gets a name so that it outlives the loop over its members; a temporary in the
  // loop header could be destroyed before the first pass.
  const base::json::Value parsed = base::json::parse(payload);
  for (const auto& [key, value] : parsed.as_object()) row.payload[key] = value;
  return row;
}

// The events of one trace, as both backends' tests store them.
std::vector<records::TraceEventRow> one_trace() {
  // Two thoughts, one second between events, and values that disagree, so each fold has something
  // to decide: the scores 0.5 and 1.0, and conscience_passed true and false. There is no
  // IDMA_RESULT event, so the idma columns have nothing to fold.
  std::vector<records::TraceEventRow> rows = {
      event("th-1", ReasoningEventType::ThoughtStart, "2025-03-04T05:06:07Z",
            R"({"thought_type":"standard","thought_depth":2})"),
      event("th-1", ReasoningEventType::DmaResults, "2025-03-04T05:06:08Z",
            R"({"csdma_plausibility_score":0.5})"),
      event("th-2", ReasoningEventType::DmaResults, "2025-03-04T05:06:09Z",
            R"({"csdma_plausibility_score":1.0})"),
      event("th-1", ReasoningEventType::ConscienceResult, "2025-03-04T05:06:10Z",
            R"({"conscience_passed":true,"action_was_overridden":false})"),
      event("th-2", ReasoningEventType::ConscienceResult, "2025-03-04T05:06:11Z",
            R"({"conscience_passed":false,"action_was_overridden":true})"),
      event("th-1", ReasoningEventType::ActionResult, "2025-03-04T05:06:12Z",
            R"({"action_executed":"speak","success":true})"),
  };
  // These indexes follow the order of the list above, so a row inserted there shifts them. Calls
  // of 4 and 9 tell MAX, which gives 9, from a sum, which would give 13. Tokens and cost are set
  // on one row each, and the unset ones must not disturb the result.
  rows[1].cost_llm_calls = 4;
  rows[2].cost_llm_calls = 9;
  rows[2].cost_tokens = 120;
  rows[5].cost_usd = 0.75;
  rows[3].signature_verified = false;  // one unverified event makes the trace unverified
  return rows;
}

TEST(TraceSummaryColumns, SqliteListFoldsOneTrace) {
  // The in-memory database starts empty, so the migrations must create trace_events before the
  // insert.
  sqlite::Connection db = sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags);
  {
    // The inner block ends the capture once the migrations are done, so it does not cover the
    // insert and the query.
    base::log::Capture quiet;
    sqlite::run_sqlite_migrations(db);
  }
  // The values below rest on all six rows, so the test stops here if one was not inserted.
  ASSERT_EQ(sqlite::insert_trace_events(db, one_trace()).inserted, 6u);

  sqlite::Statement query =
      db.prepare_uncached("SELECT " + sqlite_trace_summary_columns() +
                          " FROM trace_events WHERE trace_id = ?1 GROUP BY trace_id");
  query.bind(1, "trace-1");
  ASSERT_TRUE(query.step());

  // The aliases in select order: 16 row columns, 17 payload columns and 3 costs, 36 in all. Only
  // the count is compared with the query, so a name out of place here would make at() read the
  // wrong column.
  const std::vector<std::string> names = {"trace_id",
                                          "thought_id",
                                          "task_id",
                                          "agent_id_hash",
                                          "agent_name",
                                          "agent_role",
                                          "deployment_domain",
                                          "deployment_type",
                                          "started_at",
                                          "completed_at",
                                          "admitted_at",
                                          "trace_level",
                                          "schema_version",
                                          "signature_verified",
                                          "cognitive_state",
                                          "agent_key_id",
                                          "thought_type",
                                          "thought_depth",
                                          "csdma_plausibility_score",
                                          "dsdma_domain_alignment",
                                          "dsdma_domain",
                                          "idma_k_eff",
                                          "idma_correlation_risk",
                                          "idma_fragility_flag",
                                          "idma_phase",
                                          "conscience_passed",
                                          "action_was_overridden",
                                          "entropy_passed",
                                          "coherence_passed",
                                          "optimization_veto_passed",
                                          "epistemic_humility_passed",
                                          "selected_action",
                                          "action_success",
                                          "llm_calls",
                                          "tokens_total",
                                          "cost_usd"};
  ASSERT_EQ(query.column_count(), static_cast<int>(names.size()));
  // Turns an alias into its zero-based column, for example signature_verified into 13. An unknown
  // name records a failure and returns 0, so the test reads on but cannot pass.
  auto at = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    ADD_FAILURE() << name;
    return 0;
  };

  EXPECT_EQ(query.column_text(at("thought_id")), "th-1");
  // The times were given with Z and come back with +00:00. With one width and one offset, the
  // smallest and largest text are also the earliest and latest time.
  EXPECT_EQ(query.column_text(at("started_at")), "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(query.column_text(at("completed_at")), "2025-03-04T05:06:12+00:00");
  EXPECT_EQ(query.column_int64(at("signature_verified")), 0);
  EXPECT_EQ(query.column_text(at("agent_key_id")), "agent-key");
  EXPECT_EQ(query.column_text(at("thought_type")), "standard");
  EXPECT_EQ(query.column_int64(at("thought_depth")), 2);
  // (0.5 + 1.0) / 2. The four events of other types are NULL and do not enter the divisor; counted
  // as zeros they would pull the average down to 0.25.
  EXPECT_DOUBLE_EQ(query.column_double(at("csdma_plausibility_score")), 0.75);
  // An aggregate over nothing but NULL is NULL, so a missing event stays distinct from a score of
  // zero.
  EXPECT_TRUE(query.column_is_null(at("idma_k_eff")));
  // json_extract returns JSON true as 1 and false as 0, so MIN(1, 0) is 0 here and MAX(0, 1) is 1
  // for the override below.
  EXPECT_EQ(query.column_int64(at("conscience_passed")), 0);
  EXPECT_EQ(query.column_int64(at("action_was_overridden")), 1);
  EXPECT_EQ(query.column_text(at("selected_action")), "speak");
  EXPECT_EQ(query.column_int64(at("action_success")), 1);
  EXPECT_EQ(query.column_int64(at("llm_calls")), 9);
  EXPECT_EQ(query.column_int64(at("tokens_total")), 120);
  EXPECT_DOUBLE_EQ(query.column_double(at("cost_usd")), 0.75);
  // A second row would mean that the grouping had split the trace.
  EXPECT_FALSE(query.step());
}

// A connection must be released with PQfinish even when connecting failed, so the owner takes it
// before the status is checked.
struct PgConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};

TEST(TraceSummaryColumns, PostgresListFoldsOneTrace) {
  const char* url = std::getenv("FENRA_TEST_POSTGRES_URL");
  // An unset and an empty variable count the same. Under CI the missing server is a failure, so
  // the test cannot drop out unnoticed; FAIL() returns from the test, so the skip is reached only
  // elsewhere.
  if (url == nullptr || *url == '\0') {
    if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
  }
  // The temporary table created below belongs to this session, so every statement has to go
  // through this one connection.
  std::unique_ptr<PGconn, PgConnDeleter> conn(PQconnectdb(url));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // Runs one statement and checks its status. EXPECT is used because ASSERT cannot return from a
  // lambda that yields a value. A result the caller drops is cleared at once.
  auto exec = [&](const std::string& sql, ExecStatusType want) {
    std::unique_ptr<PGresult, PgResultDeleter> result(PQexec(conn.get(), sql.c_str()));
    EXPECT_EQ(PQresultStatus(result.get()), want) << PQerrorMessage(conn.get()) << sql;
    return result;
  };
  // Only the columns the select list reads, in the types the PostgreSQL schema gives them.
  exec(
      "CREATE TEMP TABLE trace_events (trace_id text, thought_id text, task_id text, "
      "agent_id_hash text, agent_name text, agent_role text, deployment_domain text, "
      "deployment_type text, ts timestamptz, admitted_at timestamptz, trace_level text, "
      "schema_version text, signature_verified boolean, cognitive_state text, "
      "signing_key_id text, event_type text, payload jsonb, cost_llm_calls integer, "
      "cost_tokens integer, cost_usd double precision)",
      PGRES_COMMAND_OK);
  // Trace level, schema version and key id are literals in this INSERT, so changing them in
  // event() does not change them here. Columns the INSERT does not name, such as task_id, stay
  // NULL.
  for (const records::TraceEventRow& row : one_trace()) {
    std::string payload = "{";
    for (const auto& [key, value] : row.payload) {
      if (payload.size() > 1) payload += ',';
      // Strings are quoted as they stand, so the payloads in one_trace() must need no escaping.
      // Whatever is neither string nor boolean is taken as a number and keeps its source text.
      payload += '"' + key + "\":" +
                 (value.is_string() ? '"' + value.as_string() + '"'
                  : value.is_bool() ? (value.as_bool() ? "true" : "false")
                                    : value.as_number().text);
    }
    payload += '}';
    // An unset cost becomes SQL NULL, which MAX skips. A cost of 0.75 is written as 0.750000 and
    // reads back as the same value.
    auto number = [](const auto& v) { return v ? std::to_string(*v) : std::string("NULL"); };
    exec(
        "INSERT INTO trace_events (trace_id, thought_id, agent_id_hash, ts, trace_level, "
        "schema_version, signature_verified, signing_key_id, event_type, payload, "
        "cost_llm_calls, cost_tokens, cost_usd) VALUES ('" +
            row.trace_id + "', '" + row.thought_id + "', '" + row.agent_id_hash + "', '" +
            base::format_rfc3339(row.ts) + "', 'generic', '2.7.0', " +
            (row.signature_verified ? "true" : "false") + ", 'agent-key', '" +
            std::string(records::word(row.event_type)) + "', '" + payload + "', " +
            number(row.cost_llm_calls) + ", " + number(row.cost_tokens) + ", " +
            number(row.cost_usd) + ")",
        PGRES_COMMAND_OK);
  }
  auto result = exec("SELECT " + postgres_trace_summary_columns() +
                         " FROM trace_events WHERE trace_id = 'trace-1' GROUP BY trace_id",
                     PGRES_TUPLES_OK);
  PGresult* r = result.get();
  ASSERT_EQ(PQntuples(r), 1);
  ASSERT_EQ(PQnfields(r), 36);
  // Looks a column up by alias in the single row. PQfnumber gives -1 for an unknown name, which is
  // tested first so that no negative index reaches PQgetisnull. The null check is needed because
  // PQgetvalue returns an empty string for NULL.
  auto value = [&](const char* name) {
    const int column = PQfnumber(r, name);
    EXPECT_GE(column, 0) << name;
    return column < 0 || PQgetisnull(r, 0, column) ? std::string("NULL")
                                                   : std::string(PQgetvalue(r, 0, column));
  };
  EXPECT_EQ(value("signature_verified"), "f");
  EXPECT_EQ(value("thought_type"), "standard");
  EXPECT_EQ(value("thought_depth"), "2");
  // 0.75 is exact in binary floating point, so comparing the printed text is reliable.
  EXPECT_EQ(value("csdma_plausibility_score"), "0.75");
  EXPECT_EQ(value("idma_k_eff"), "NULL");
  EXPECT_EQ(value("conscience_passed"), "f");
  EXPECT_EQ(value("action_was_overridden"), "t");
  EXPECT_EQ(value("selected_action"), "speak");
  EXPECT_EQ(value("action_success"), "t");
  EXPECT_EQ(value("llm_calls"), "9");
  EXPECT_EQ(value("tokens_total"), "120");
  EXPECT_EQ(value("cost_usd"), "0.75");
}

}  // namespace
}  // namespace fenra::store
