// The scrub-stats aggregate on both relational stores over the same trace events: the same rows
// give the same JSON bytes from SQLite and from PostgreSQL, counted per trace over the window's
// visible events, under the greatest of a trace's level words.

#include <gtest/gtest.h>

#include <memory>
#include <string>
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

struct Event {
  const char* trace_id;
  const char* ts;  // 2026-03-01 at this time of day, UTC, as the ingest writes it
  const char* trace_level;
  bool pii_scrubbed;
  const char* cohort_scope = "federation";
};

// Window 10:00 to 11:00. s1 counts once (one event outside the window), s2 counts as generic
// (its levels are detailed and generic), s3 as full_traces, s4 only in the total (a level of no
// name); c1 is clean, e1 lies at the window's excluded end, h1 is visible to its owner alone.
const std::vector<Event> kEvents = {
    {"s1", "10:00:00", "generic", true},         {"s1", "11:30:00", "generic", true},
    {"s2", "10:10:00", "detailed", false},       {"s2", "10:20:00.500", "generic", true},
    {"s3", "10:30:00", "full_traces", true},     {"s4", "10:40:00", "verbose", true},
    {"c1", "10:50:00", "detailed", false},       {"e1", "11:00:00", "generic", true},
    {"h1", "10:45:00", "generic", true, "self"},
};

class ScrubStatsBothStores : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    base::log::Capture quiet;  // both runners log every migration they apply
    lite::Connection db = lite::Connection::open(":memory:", lite::kWriterOpenFlags);
    lite::run_sqlite_migrations(db);
    sqlite_.backend = std::make_shared<lite::SqliteBackend>(
        std::make_shared<lite::Writer>(std::move(db)),
        std::make_shared<lite::ReadPool>(std::vector<lite::Connection>{}));
    scratch_ = std::make_unique<pg::test::ScratchDatabase>("fenra_scrub_stats");
    postgres_.backend = pg::PostgresBackend::open(scratch_->url());
    pg::run_migrations(*pg::backend_of(postgres_.backend));
    pg_ = std::make_unique<pg::PgConnection>(scratch_->connect());
  }
  void TearDown() override {
    pg_.reset();
    postgres_.backend.reset();
    scratch_.reset();
  }

  void put(const std::vector<Event>& events) {
    int n = 0;
    for (const Event& e : events) {
      const std::string ts = std::string("2026-03-01T") + e.ts + "+00:00";
      const std::string event_type = "E" + std::to_string(++n);
      lite::backend_of(sqlite_.backend)->run_writer_task([&](lite::Connection& db) {
        lite::Statement s = db.prepare(
            "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, "
            "schema_version, trace_level, payload, pii_scrubbed, cohort_scope, cohort_target_id) "
            "VALUES (?1, 'th', ?2, ?3, 'agent', '2.7.0', ?4, '{}', ?5, ?6, 'owner')");
        s.bind(1, e.trace_id).bind(2, event_type).bind(3, ts).bind(4, e.trace_level);
        s.bind(5, e.pii_scrubbed ? 1 : 0).bind(6, e.cohort_scope);
        s.run();
      });
      pg_->exec(
          "INSERT INTO fenralens.trace_events (trace_id, thought_id, event_type, ts, "
          "agent_id_hash, schema_version, trace_level, payload, pii_scrubbed, cohort_scope, "
          "cohort_target_id) VALUES ($1, 'th', $2, $3, 'agent', '2.7.0', $4, '{}', $5, $6, "
          "'owner')",
          {pg::PgParam(e.trace_id), pg::PgParam(event_type), pg::PgParam(ts),
           pg::PgParam(e.trace_level), pg::PgParam(e.pii_scrubbed), pg::PgParam(e.cohort_scope)});
    }
  }
  // The aggregate's JSON, after checking that both stores give the same bytes.
  std::string read_both(const TimeWindow& window) {
    const CallerScope anyone = CallerScope::unauthenticated();
    const std::string from_sqlite = aggregate_scrub_stats(sqlite_, anyone, window);
    const std::string from_postgres = aggregate_scrub_stats(postgres_, anyone, window);
    EXPECT_EQ(from_sqlite, from_postgres);
    return from_sqlite;
  }

  EngineParts sqlite_;
  EngineParts postgres_;
  std::unique_ptr<pg::test::ScratchDatabase> scratch_;
  std::unique_ptr<pg::PgConnection> pg_;
};

TimeWindow hours(const char* since, const char* until) {
  return {base::parse_rfc3339(std::string("2026-03-01T") + since + "Z"),
          base::parse_rfc3339(std::string("2026-03-01T") + until + "Z")};
}

TEST_F(ScrubStatsBothStores, CountsScrubbedTracesPerLevelAlikeOnBothStores) {
  EXPECT_EQ(read_both(hours("10:00:00", "11:00:00")),
            R"({"window":{"since":"2026-03-01T10:00:00Z","until":"2026-03-01T11:00:00Z"},)"
            R"("envelopes_scrubbed":0,"fields_scrubbed_total":0,"by_entity_type":{},)"
            R"("by_trace_level":{}})");
  put(kEvents);
  EXPECT_EQ(read_both(hours("10:00:00", "11:00:00")),
            R"({"window":{"since":"2026-03-01T10:00:00Z","until":"2026-03-01T11:00:00Z"},)"
            R"("envelopes_scrubbed":4,"fields_scrubbed_total":0,"by_entity_type":{},)"
            R"("by_trace_level":{"full_traces":1,"generic":2}})");
  // The end moved past e1 takes it in; a window before the half second leaves s2 clean.
  EXPECT_NE(read_both(hours("10:00:00", "11:00:01")).find(R"("envelopes_scrubbed":5)"),
            std::string::npos);
  EXPECT_NE(read_both(hours("10:05:00", "10:20:00.5")).find(R"("envelopes_scrubbed":0)"),
            std::string::npos);
}

}  // namespace
}  // namespace fenra::engine::analytics
