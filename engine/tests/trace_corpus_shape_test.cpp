// The corpus shape on both relational stores over the same trace events and LLM calls: the same
// rows give the same JSON bytes from SQLite and from PostgreSQL (on a database whose collation is
// not byte order), each trace counted once under the greatest of its values.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine::analytics {
namespace {

namespace pg = store::postgres;
namespace lite = store::sqlite;

// Fixed rows are written to an in-memory SQLite store and to a scratch PostgreSQL database, and
// the same query is then run over both. The fixture fills the two stores before each test;
// read_both compares their answers with each other and returns one of them, which the test holds
// against JSON written out by hand. An empty string in a row is stored as NULL, and a row is open
// to everyone unless it names another cohort scope.
struct Event {
  const char* trace_id;
  const char* ts;       // 2026-03-01 at this time of day, UTC, as the ingest writes it
  const char* task_id;  // "" for none
  const char* agent_name;
  const char* agent_template;
  const char* deployment_region;
  const char* cohort_scope = "federation";
};

// The expected counts follow from these rows. Traces t1 to t8 make the total of 8. The first four
// are the qa_eval ones, but t4 gives neither language nor question number, so those maps hold
// three entries each. The name "ann" comes from t1, t3 and t7, and tpl-1 from t1 and t2. In t7 the
// bytes put "ann" after "Zed" because lower case letters follow upper case ones; a comparison by
// English collation would pick "Zed".
const std::vector<Event> kEvents = {
    {"t1", "10:00:00", "qa_en_12_x", "ann", "tpl-1", "eu"},
    {"t1", "10:01:00", "qa_en_12_x", "", "", ""},
    {"t2", "10:02:00", "qa-eval-de-3", "bob", "tpl-1", ""},
    {"t3", "10:03:00", "qa_eval_fr_7", "ann", "", ""},
    {"t4", "10:04:00", "qa_123", "", "", ""},
    {"t5", "10:05:00", "discord_wakeup_1", "", "", ""},
    {"t6", "10:06:00", "real_user_cli_wakeup", "", "", ""},
    {"t7", "10:07:00", "misc", "Zed", "", ""},  // the greater task id and name by bytes ("ann")
    {"t7", "10:08:00", "zzz", "ann", "", ""},
    {"t8", "10:09:00", "", "", "", ""},
    {"t9", "10:10:00", "qa_en_1", "", "", "", "self"},  // its owner's alone
    {"t10", "11:00:00", "qa_en_2", "", "", ""},         // the window's excluded end
};

// (trace, model, calls): t1 ties two models, t9 and t10 lie outside what is counted.
const std::vector<std::tuple<const char*, const char*, int>> kCalls = {
    {"t1", "m-b", 2}, {"t1", "m-a", 2}, {"t2", "m-b", 1}, {"t9", "m-z", 3}, {"t10", "m-z", 1}};

class CorpusShapeBothStores : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    base::log::Capture quiet;  // both runners log every migration they apply
    // An in-memory database belongs to the connection that opened it. So the migrations run on
    // this connection before it is moved into the writer, and the read pool is left empty: a
    // second connection to ":memory:" would see a different, empty database.
    lite::Connection db = lite::Connection::open(":memory:", lite::kWriterOpenFlags);
    lite::run_sqlite_migrations(db);
    sqlite_.backend = std::make_shared<lite::SqliteBackend>(
        std::make_shared<lite::Writer>(std::move(db)),
        std::make_shared<lite::ReadPool>(std::vector<lite::Connection>{}));
    // The English ICU collation sorts "ann" before "Zed", the opposite of byte order, so a query
    // that leans on the database's default order gives a different answer from SQLite. PostgreSQL
    // asks for template0 when a new database's locale settings differ from those of the usual
    // template.
    scratch_ = std::make_unique<pg::test::ScratchDatabase>(
        "fenra_corpus_shape_icu",
        "TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C' LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
    postgres_.backend = pg::PostgresBackend::open(scratch_->url());
    // Has to come before put(), which inserts into the tables that the migrations create.
    pg::run_migrations(*pg::backend_of(postgres_.backend));
    // A connection of the test's own for the raw inserts, apart from those of the backend under
    // test.
    pg_ = std::make_unique<pg::PgConnection>(scratch_->connect());
    put();
  }
  // Both users of the database let go before the scratch database itself, since PostgreSQL refuses
  // to drop a database that still has sessions. Resetting a pointer that was never set does
  // nothing, so this also works after a SetUp that stopped early.
  void TearDown() override {
    pg_.reset();
    postgres_.backend.reset();
    scratch_.reset();
  }

  // Looks at the first character only, so the pointer itself must not be null.
  static std::optional<std::string> text(const char* value) {
    return *value ? std::optional<std::string>(value) : std::nullopt;
  }
  // Writes each row to both stores in the same pass, with the same values, so a difference in the
  // results comes from the queries and not from the data.
  void put() {
    int n = 0;
    for (const Event& e : kEvents) {
      const std::string ts = std::string("2026-03-01T") + e.ts + "+00:00";
      // Numbered across all events, from E1 upwards, so that two rows of one trace, such as those
      // of t1, differ in their event type as well as in their time.
      const std::string event_type = "E" + std::to_string(++n);
      lite::backend_of(sqlite_.backend)->run_writer_task([&](lite::Connection& db) {
        lite::Statement s = db.prepare(
            "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, "
            "schema_version, trace_level, payload, task_id, agent_name, agent_template, "
            "deployment_region, cohort_scope, cohort_target_id) VALUES (?1, 'th', ?2, ?3, "
            "'agent', '2.7.0', 'generic', '{}', ?4, ?5, ?6, ?7, ?8, 'owner')");
        s.bind(1, e.trace_id).bind(2, event_type).bind(3, ts).bind(4, text(e.task_id));
        s.bind(5, text(e.agent_name)).bind(6, text(e.agent_template));
        s.bind(7, text(e.deployment_region)).bind(8, e.cohort_scope);
        s.run();
      });
      pg_->exec(
          "INSERT INTO fenralens.trace_events (trace_id, thought_id, event_type, ts, "
          "agent_id_hash, schema_version, trace_level, payload, task_id, agent_name, "
          "agent_template, deployment_region, cohort_scope, cohort_target_id) VALUES ($1, 'th', "
          "$2, $3, 'agent', '2.7.0', 'generic', '{}', $4, $5, $6, $7, $8, 'owner')",
          {pg::PgParam(e.trace_id), pg::PgParam(event_type), pg::PgParam(ts),
           pg::PgParam(text(e.task_id)), pg::PgParam(text(e.agent_name)),
           pg::PgParam(text(e.agent_template)), pg::PgParam(text(e.deployment_region)),
           pg::PgParam(e.cohort_scope)});
    }
    // Runs on over all traces and models, so each of the nine call rows gets its own attempt
    // index.
    int attempt = 0;
    for (const auto& [trace, model, calls] : kCalls) {
      for (int i = 0; i < calls; ++i) {
        ++attempt;
        // The calls are dated in January, outside the March window. They are still counted for t1
        // and t2, so a call belongs to the shape through its trace and not through its own time.
        lite::backend_of(sqlite_.backend)->run_writer_task([&](lite::Connection& db) {
          lite::Statement s = db.prepare(
              "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_type, "
              "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, "
              "status, model) VALUES (?1, 'th', 'DMA_RESULTS', 0, ?2, "
              "'2026-01-01T00:00:00+00:00', 1, 'h', 's', 'ok', ?3)");
          s.bind(1, trace).bind(2, attempt).bind(3, model);
          s.run();
        });
        pg_->exec(
            "INSERT INTO fenralens.trace_llm_calls (trace_id, thought_id, parent_event_type, "
            "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, "
            "status, model) VALUES ($1, 'th', 'DMA_RESULTS', 0, $2::int, "
            "'2026-01-01T00:00:00Z', 1, 'h', 's', 'ok', $3)",
            {pg::PgParam(trace), pg::PgParam(attempt), pg::PgParam(model)});
      }
    }
  }
  // Reads as an unauthenticated caller, which is why the "self" trace t9 stays out of the counts.
  // A difference between the stores is reported here without ending the test; the SQLite text is
  // returned, so the caller's check against the literal covers both whenever they agree.
  std::string read_both(const CorpusShapeFilter& filter) {
    const CallerScope anyone = CallerScope::unauthenticated();
    const std::string from_sqlite = corpus_shape(sqlite_, anyone, filter);
    const std::string from_postgres = corpus_shape(postgres_, anyone, filter);
    EXPECT_EQ(from_sqlite, from_postgres);
    return from_sqlite;
  }

  EngineParts sqlite_;
  EngineParts postgres_;
  std::unique_ptr<pg::test::ScratchDatabase> scratch_;
  std::unique_ptr<pg::PgConnection> pg_;
};

// Ends exactly at the time of t10, which must not be counted.
const TimeWindow kHour = {base::parse_rfc3339("2026-03-01T10:00:00Z"),
                          base::parse_rfc3339("2026-03-01T11:00:00Z")};
constexpr std::string_view kWindowJson =
    R"({"since":"2026-03-01T10:00:00Z","until":"2026-03-01T11:00:00Z"})";

TEST_F(CorpusShapeBothStores, CountsEveryVisibleTraceOnceAlikeOnBothStores) {
  // t1 has two calls each for m-a and m-b, and the tie goes to the lesser name. With t2 on m-b
  // each model is counted once; the other choice would give m-b two and m-a none.
  EXPECT_EQ(read_both({kHour}),
            R"({"window":)" + std::string(kWindowJson) +
                R"(,"total_traces":8,"by_task_class":{"discord":1,"other":1,"qa_eval":4,)"
                R"("real_user_cli":1,"wakeup_ritual":1},"by_qa_language":{"de":1,"en":1,"fr":1},)"
                R"("by_qa_question_num":{"12":1,"3":1,"7":1},"by_agent_name":{"ann":3,"bob":1},)"
                R"("by_agent_version":{"tpl-1":2},"by_primary_model":{"m-a":1,"m-b":1},)"
                R"("by_deployment_region":{"eu":1},"stationarity_z_score":null})");
  // Restricted to one agent name, every part of the shape is.
  EXPECT_EQ(read_both({kHour, std::nullopt, std::string("bob")}),
            R"({"window":)" + std::string(kWindowJson) +
                R"(,"total_traces":1,"by_task_class":{"qa_eval":1},"by_qa_language":{"de":1},)"
                R"("by_qa_question_num":{"3":1},"by_agent_name":{"bob":1},)"
                R"("by_agent_version":{"tpl-1":1},"by_primary_model":{"m-b":1},)"
                R"("by_deployment_region":{},"stationarity_z_score":null})");
  // An inverted window, starting at 11:00 and ending at 10:30: it yields an empty shape, not an
  // error.
  const TimeWindow empty = {kHour.until, base::parse_rfc3339("2026-03-01T10:30:00Z")};
  EXPECT_NE(read_both({empty}).find(R"("total_traces":0,"by_task_class":{},)"), std::string::npos);
  // A window of no length holds nothing; an empty agent name matches no event without a name.
  const std::string nothing =
      R"(,"total_traces":0,"by_task_class":{},"by_qa_language":{},"by_qa_question_num":{},)"
      R"("by_agent_name":{},"by_agent_version":{},"by_primary_model":{},)"
      R"("by_deployment_region":{},"stationarity_z_score":null})";
  const TimeWindow instant = {kHour.since, kHour.since};
  EXPECT_EQ(read_both({instant}), R"({"window":{"since":"2026-03-01T10:00:00Z",)"
                                  R"("until":"2026-03-01T10:00:00Z"})" + nothing);
  // An empty name is still a filter, unlike nullopt, which lets all names through. Events without
  // a name hold NULL, which does not equal an empty string, so nothing is left.
  EXPECT_EQ(read_both({kHour, std::nullopt, std::string()}),
            R"({"window":)" + std::string(kWindowJson) + nothing);
}

}  // namespace
}  // namespace fenra::engine::analytics
