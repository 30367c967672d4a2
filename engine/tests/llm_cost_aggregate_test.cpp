// The LLM cost rollup and the event pager on an engine store of each relational kind: the same
// rows give the same JSON (byte for byte) and the same pages, and each store words its own
// failures.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine::trace {
namespace {

namespace pg = store::postgres;
namespace lite = store::sqlite;

// Events 1 and 2 are one agent under two names; event 3 has neither name nor domain; event 4
// has no agent id hash. Call 4 names no issuing event and call 6 one that does not exist. Costs
// are exact in binary, so every summation order gives the same bits.
const std::vector<std::string> kRows = {
    "INSERT INTO {events} (event_id, trace_id, thought_id, event_type, ts, agent_id_hash, "
    "agent_name, deployment_domain, schema_version, trace_level, payload, signature, "
    "signing_key_id) VALUES "
    "(1, 't1', 'th1', 'DMA_RESULTS', '2026-03-01T10:00:00+00:00', 'a1', 'ada', 'd1', '2.7.0', "
    "'detailed', '{}', 's', 'k'), "
    "(2, 't1', 'th1', 'IDMA_RESULT', '2026-03-01T10:00:00+00:00', 'a1', 'bea', 'd1', '2.7.0', "
    "'detailed', '{}', 's', 'k'), "
    "(3, 't2', 'th2', 'DMA_RESULTS', '2026-03-01T10:00:00+00:00', 'a2', NULL, NULL, '2.7.0', "
    "'detailed', '{}', 's', 'k'), "
    "(4, 't3', 'th3', 'DMA_RESULTS', '2026-03-01T10:00:00+00:00', NULL, 'cy', 'd1', '2.7.0', "
    "'detailed', '{}', 's', 'k')",
    "INSERT INTO {calls} (trace_id, thought_id, parent_event_id, parent_event_type, "
    "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, "
    "prompt_tokens, completion_tokens, cost_usd, status) VALUES "
    "('t1', 'th1', 1, 'DMA_RESULTS', 0, 0, '2026-03-01T10:00:01+00:00', 1, 'h', 's', 'm1', 10, "
    "5, 0.25, 'ok'), "
    "('t1', 'th1', 2, 'IDMA_RESULT', 0, 1, '2026-03-01T10:00:02+00:00', 1, 'h', 's', 'm1', 20, "
    "NULL, 0.5, 'timeout'), "
    "('t2', 'th2', 3, 'DMA_RESULTS', 0, 0, '2026-03-01T10:00:03+00:00', 1, 'h', 's', NULL, 3, "
    "4, NULL, NULL), "
    "('t2', 'th2', NULL, 'DMA_RESULTS', 0, 1, '2026-03-01T10:00:04+00:00', 1, 'h', 's', 'm2', "
    "1, 1, 0.125, 'ok'), "
    "('t3', 'th3', 4, 'DMA_RESULTS', 0, 0, '2026-03-01T10:00:05+00:00', 1, 'h', 's', 'm2', 2, "
    "2, 1.0, 'rate_limited'), "
    "('t1', 'th1', 99, 'DMA_RESULTS', 0, 2, '2026-03-01T10:00:06+00:00', 1, 'h', 's', 'm1', "
    "100, 100, 2.0, 'ok')",
};

// Fills the table holes of one kRows statement for a store: {events} becomes
// fenralens.trace_events on PostgreSQL and plain trace_events on SQLite. A hole that does not
// occur is skipped, since each statement names just one of the two tables.
std::string with_tables(std::string sql, bool postgres) {
  const auto put = [&](const std::string& hole, const std::string& table) {
    // Replaces the first occurrence and no later one, so a statement naming the same hole twice
    // would keep a literal {events} in its SQL.
    if (const std::size_t at = sql.find(hole); at != std::string::npos) {
      sql.replace(at, hole.size(), (postgres ? "fenralens." : "") + table);
    }
  };
  put("{events}", "trace_events");
  put("{calls}", "trace_llm_calls");
  return sql;
}

// Gives each test a SQLite and a PostgreSQL store holding the rows of kRows. Tests reach the
// stores through sqlite_ and postgres_, and use sql_ for raw statements on the PostgreSQL side.
// The fixture is built anew for each test, so one that drops a table does not disturb the others.
class LlmCostAggregateStores : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    base::log::Capture quiet;  // both runners log every migration they apply
    // Each :memory: connection is a database of its own, so the migrations, the rows and the later
    // writer have to share this one connection.
    lite::Connection db = lite::Connection::open(":memory:", lite::kWriterOpenFlags);
    lite::run_sqlite_migrations(db);
    for (const std::string& sql : kRows) db.execute_batch(with_tables(sql, false));
    // The connection is moved into the writer and the read pool is left empty: a pooled reader
    // opened on :memory: would see neither the tables nor the rows.
    sqlite_ = std::make_shared<lite::SqliteBackend>(
        std::make_shared<lite::Writer>(std::move(db)),
        std::make_shared<lite::ReadPool>(std::vector<lite::Connection>{}));
    // The scratch database has to exist before the backend opens its URL, and the migrations have
    // to run before sql_ can insert into the fenralens tables.
    scratch_ = std::make_unique<pg::test::ScratchDatabase>("fenra_llm_costs");
    postgres_ = pg::PostgresBackend::open(scratch_->url());
    pg::run_migrations(*postgres_);
    sql_ = std::make_unique<pg::PgConnection>(scratch_->connect());
    for (const std::string& sql : kRows) sql_->exec(with_tables(sql, true));
  }
  void TearDown() override {
    // Connections go before the scratch database, because PostgreSQL refuses a plain DROP DATABASE
    // while other sessions are connected. The destructors alone would give another order: members
    // are destroyed in reverse of their declaration, so scratch_ would go before postgres_.
    sql_.reset();
    postgres_.reset();
    scratch_.reset();
  }

  // Reads the filter from JSON with the one reader both stores share, then runs the rollup on the
  // store asked for, so a difference between two results comes from the store and not from the
  // filter.
  std::string costs(bool postgres, const std::string& filter_json) {
    const LlmCallFilter filter = read_llm_call_filter(filter_json);
    return postgres ? store::postgres::aggregate_llm_costs(postgres_->pool(), filter)
                    : store::sqlite::aggregate_llm_costs(*sqlite_, filter);
  }

  std::shared_ptr<lite::SqliteBackend> sqlite_;
  std::shared_ptr<pg::PostgresBackend> postgres_;
  std::unique_ptr<pg::test::ScratchDatabase> scratch_;
  std::unique_ptr<pg::PgConnection> sql_;
};

TEST_F(LlmCostAggregateStores, BothStoresRollTheSameCallsUpAlike) {
  // Worked from kRows for the empty filter: m1 has calls 1, 2 and 6, so its prompt tokens are 10 +
  // 20 + 100 = 130, its completion tokens 5 + 100 = 105 with the NULL adding nothing, and its cost
  // 0.25 + 0.5 + 2.0 = 2.75. Domain d1 has calls 1, 2 and 5, costing 0.25 + 0.5 + 1.0 = 1.75. The
  // totals cover six calls, while by_agent adds up to three and by_domain to four.
  const struct {
    const char* filter;
    const char* expected;
  } cases[] = {
      // by_model and totals count the call without an issuing event and the one whose event is
      // gone; by_agent and by_domain count neither, and by_agent leaves out the event without
      // an agent id hash. A NULL status is no error; the greater name wins.
      {"{}",
       R"({"time_window":null,"by_model":{"<unknown>":{"model":"<unknown>","call_count":1,)"
       R"("prompt_tokens":3,"completion_tokens":4,"cost_usd":0.0,"error_count":0},)"
       R"("m1":{"model":"m1","call_count":3,"prompt_tokens":130,"completion_tokens":105,)"
       R"("cost_usd":2.75,"error_count":1},"m2":{"model":"m2","call_count":2,)"
       R"("prompt_tokens":3,"completion_tokens":3,"cost_usd":1.125,"error_count":1}},)"
       R"("by_agent":{"a1":{"agent_id_hash":"a1","agent_name":"bea","call_count":2,)"
       R"("prompt_tokens":30,"completion_tokens":5,"cost_usd":0.75},"a2":{"agent_id_hash":"a2",)"
       R"("agent_name":null,"call_count":1,"prompt_tokens":3,"completion_tokens":4,)"
       R"("cost_usd":0.0}},"by_domain":{"<unknown>":{"deployment_domain":"<unknown>",)"
       R"("call_count":1,"cost_usd":0.0},"d1":{"deployment_domain":"d1","call_count":3,)"
       R"("cost_usd":1.75}},"totals":{"call_count":6,"prompt_tokens":136,)"
       R"("completion_tokens":112,"cost_usd":3.875,"error_count":2}})"},
      // An agent member joins all four: the totals are the agent's.
      {R"({"agent_id_hash":"a1"})",
       R"({"time_window":null,"by_model":{"m1":{"model":"m1","call_count":2,)"
       R"("prompt_tokens":30,"completion_tokens":5,"cost_usd":0.75,"error_count":1}},)"
       R"("by_agent":{"a1":{"agent_id_hash":"a1","agent_name":"bea","call_count":2,)"
       R"("prompt_tokens":30,"completion_tokens":5,"cost_usd":0.75}},"by_domain":{"d1":{)"
       R"("deployment_domain":"d1","call_count":2,"cost_usd":0.75}},"totals":{"call_count":2,)"
       R"("prompt_tokens":30,"completion_tokens":5,"cost_usd":0.75,"error_count":1}})"},
      // The window holds its start, not its end, and is echoed.
      {R"({"time_window":{"since":"2026-03-01T10:00:02Z","until":"2026-03-01T10:00:05Z"}})",
       R"({"time_window":{"since":"2026-03-01T10:00:02Z","until":"2026-03-01T10:00:05Z"},)"
       R"("by_model":{"<unknown>":{"model":"<unknown>","call_count":1,"prompt_tokens":3,)"
       R"("completion_tokens":4,"cost_usd":0.0,"error_count":0},"m1":{"model":"m1",)"
       R"("call_count":1,"prompt_tokens":20,"completion_tokens":0,"cost_usd":0.5,)"
       R"("error_count":1},"m2":{"model":"m2","call_count":1,"prompt_tokens":1,)"
       R"("completion_tokens":1,"cost_usd":0.125,"error_count":0}},"by_agent":{"a1":{)"
       R"("agent_id_hash":"a1","agent_name":"bea","call_count":1,"prompt_tokens":20,)"
       R"("completion_tokens":0,"cost_usd":0.5},"a2":{"agent_id_hash":"a2","agent_name":null,)"
       R"("call_count":1,"prompt_tokens":3,"completion_tokens":4,"cost_usd":0.0}},)"
       R"("by_domain":{"<unknown>":{"deployment_domain":"<unknown>","call_count":1,)"
       R"("cost_usd":0.0},"d1":{"deployment_domain":"d1","call_count":1,"cost_usd":0.5}},)"
       R"("totals":{"call_count":3,"prompt_tokens":24,"completion_tokens":5,"cost_usd":0.625,)"
       R"("error_count":1}})"},
      // Nothing selected: empty breakdowns and zero totals.
      {R"({"model":"none","status":"ok","trace_id":"t1","thought_id":"th1"})",
       R"({"time_window":null,"by_model":{},"by_agent":{},"by_domain":{},"totals":{)"
       R"("call_count":0,"prompt_tokens":0,"completion_tokens":0,"cost_usd":0.0,)"
       R"("error_count":0}})"},
      {R"({"status":"rate_limited","deployment_domain":"d1","agent_name":"cy"})",
       R"({"time_window":null,"by_model":{"m2":{"model":"m2","call_count":1,)"
       R"("prompt_tokens":2,"completion_tokens":2,"cost_usd":1.0,"error_count":1}},)"
       R"("by_agent":{},"by_domain":{"d1":{"deployment_domain":"d1","call_count":1,)"
       R"("cost_usd":1.0}},"totals":{"call_count":1,"prompt_tokens":2,"completion_tokens":2,)"
       R"("cost_usd":1.0,"error_count":1}})"},
  };
  // The window case selects calls 2, 3 and 4: call 2 lies exactly on the start and call 5 exactly
  // on the end, which gives 20 + 3 + 1 = 24 prompt tokens and a cost of 0.5 + 0.125 = 0.625. In
  // the last case call 5 matches by the agent name cy, yet by_agent stays empty because event 4
  // has no agent id hash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // Both stores are held to one literal, so member order and number format, such as 0.0 for a
    // cost of zero, are part of the check.
    EXPECT_EQ(costs(false, c.filter), c.expected);
    EXPECT_EQ(costs(true, c.filter), c.expected);
  }
}

TEST_F(LlmCostAggregateStores, AFailingStatementNamesItsStepOnEachStore) {
  // The table is dropped after a complete setup, so the rollup itself is the first to miss it.
  sqlite_->run_writer_task(
      [](lite::Connection& writer) { writer.execute_batch("DROP TABLE trace_llm_calls"); });
  // CASCADE also removes objects that depend on the table; a plain DROP would be refused if there
  // were any.
  sql_->exec("DROP TABLE fenralens.trace_llm_calls CASCADE");
  // Returns the error's text, or a marker that matches neither prefix below, so a rollup that does
  // not fail shows up as a readable mismatch. An exception of another type is not caught here and
  // fails the test by itself.
  const auto detail_of = [&](bool postgres) {
    try {
      costs(postgres, "{}");
    } catch (const store::read_query::ReadError& error) {
      EXPECT_EQ(error.kind(), store::read_query::ReadError::Kind::kBackend);
      return std::string(error.what());
    }
    return std::string("no failure");
  };
  const std::string lite_detail = detail_of(false);
  // rfind with position 0 can match at the start alone, which makes this a prefix test. SQLite
  // looks table names up while preparing a statement, hence the word prepare in its step; the
  // PostgreSQL text names the step without it.
  EXPECT_EQ(lite_detail.rfind("agg_llm_costs by_model prepare: ", 0), 0u) << lite_detail;
  EXPECT_NE(lite_detail.find("no such table: trace_llm_calls"), std::string::npos) << lite_detail;
  // The streamed second call runs just when the check fails, to print the text.
  EXPECT_EQ(detail_of(true).rfind("agg_llm_costs by_model: ", 0), 0u) << detail_of(true);
}

TEST_F(LlmCostAggregateStores, TheEventPagerWalksBothStoresAlike) {
  // Index 0 is the SQLite store and index 1 the PostgreSQL one; the failure checks at the end of
  // the test rely on that order.
  const std::unique_ptr<TraceStore> stores[] = {
      store::sqlite::make_trace_store(sqlite_, std::make_shared<lite::SqliteDirectory>(sqlite_)),
      store::postgres::make_trace_store(postgres_, std::make_shared<pg::PostgresDirectory>(
                                          postgres_, pg::PostgresDirectory::Options{}))};
  using Ids = std::vector<std::int64_t>;
  // The after id is exclusive and limit caps the page: after 1 with limit 2 gives events 2 and 3.
  // The cases without an agent either fill their limit by event 3 or start past event 4, because a
  // page that takes in event 4 throws. With agent a1 a limit of 100 still works, since a NULL hash
  // equals no agent.
  const struct {
    std::int64_t after;
    std::int64_t limit;
    std::optional<std::string> agent;
    Ids ids;
  } cases[] = {
      {0, 2, std::nullopt, {1, 2}}, {1, 2, std::nullopt, {2, 3}}, {2, 1, std::nullopt, {3}},
      {4, 2, std::nullopt, {}},     {0, 100, "a1", {1, 2}},       {1, 100, "a1", {2}},
      {0, 100, "nobody", {}},
  };
  for (const auto& store : stores) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.after) + "/" + std::to_string(c.limit) + "/" +
                   c.agent.value_or("-"));
      Ids ids;
      // Ids are collected in the order the store returns them, so the comparison below checks
      // ascending order as well as membership.
      for (const auto& [id, row] : store->fetch_trace_events_page(c.after, c.limit, c.agent)) {
        ids.push_back(id);
        // Event 3 belongs to trace t2, events 1 and 2 to t1; this ties each returned id to its own
        // row.
        EXPECT_EQ(row.trace_id, id == 3 ? "t2" : "t1");
      }
      EXPECT_EQ(ids, c.ids);
    }
  }
  // Event 4 has no agent id hash, which an event row must carry: the page fails whole.
  const auto failure = [&](const TraceStore& store) {
    // From 0 with limit 100 the page spans events 1 to 4. The first three could be read, but the
    // exception leaves the caller none of them.
    try {
      store.fetch_trace_events_page(0, 100, std::nullopt);
    } catch (const store::StoreError& error) {
      return error.detail();
    }
    return std::string("no failure");
  };
  // The SQLite detail is checked by its prefix, the PostgreSQL one by the column it names anywhere
  // in the text.
  EXPECT_EQ(failure(*stores[0]).rfind("row map: ", 0), 0u) << failure(*stores[0]);
  EXPECT_NE(failure(*stores[1]).find("agent_id_hash"), std::string::npos) << failure(*stores[1]);
}

}  // namespace
}  // namespace fenra::engine::trace
