// The telemetry store on SQLite and on a PostgreSQL database of its own (scripts/with-postgres):
// batches stored whole or not at all, the first failing observation deciding the error in each
// backend's order of checks; the label cap as the environment sets it; the rollup's chain of
// summaries, its take-over of a stale lock and the labels of its failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/telemetry/telemetry_store.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/telemetry_rows.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/telemetry_rows.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine::telemetry {
namespace {

// The variable belongs to the whole process, so SetUp and TearDown both unset it. A cap of 16 left
// over from the cap test would change the refusal texts that the batch test expects under the
// default of 4096.
constexpr const char* kCapVariable = "FENRA_PERSIST_TELEMETRY_MAX_LABELS_BYTES";

// Builds an observation that both backends accept, with no metric_id or expires_at set here. Tests
// then spoil or fill in just the fields they are about.
records::MetricObservation observation(std::string name, std::string tenant = "tenant-a") {
  records::MetricObservation o;
  o.metric_name = std::move(name);
  o.tenant_id = std::move(tenant);
  o.value = 1.5;
  o.labels = base::json::parse(R"({"host":"a"})");
  o.observed_at = base::Instant{1'772'344'800, 0};  // 2026-03-01T06:00:00Z
  return o;
}

// Flattens a TelemetryError into "code message", so one comparison checks both parts. Another type
// of exception is not caught and fails the test by itself, and a call that succeeds gives "no
// refusal", which matches none of the expected texts.
template <typename F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const TelemetryError& error) {
    return std::string(error.code()) + " " + error.what();
  }
  return "no refusal";
}

// Lets one test body run on either store. The rows member is the interface under test, while
// values and sql reach the database directly, so checks do not depend on the code they check. Both
// closures capture the fixture and use its sqlite_ or scratch_, so they must not be called once
// those are gone.
struct Backend {
  std::string name;
  std::unique_ptr<TelemetryRows> rows;
  // Column "v" of every row of a query, as text.
  std::function<std::vector<std::string>(const std::string&)> values;
  std::string table;
  std::function<void(const std::string&)> sql;
  std::string prefix;  // "ruvevavuza." or "ruvevavuza_"
};

class TelemetryBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kCapVariable);
    base::log::Capture quiet;
    // Every connection to ":memory:" has a database of its own. The migrations therefore run on
    // this connection before it is moved into the writer, and the read pool is left empty: a
    // second connection would see no tables.
    store::sqlite::Connection db =
        store::sqlite::Connection::open(":memory:", store::sqlite::kWriterOpenFlags);
    store::sqlite::run_sqlite_migrations(db);
    sqlite_ = std::make_shared<store::sqlite::SqliteBackend>(
        std::make_shared<store::sqlite::Writer>(std::move(db)),
        std::make_shared<store::sqlite::ReadPool>(std::vector<store::sqlite::Connection>{}));
    backends_.push_back({"sqlite", store::sqlite::make_telemetry_rows(sqlite_),
                         [this](const std::string& text) {
                           // Reads go through the writer as well, since it holds the only
                           // connection to this database.
                           return sqlite_->run_writer_task([&](store::sqlite::Connection& c) {
                             store::sqlite::Statement s = c.prepare_uncached(text);
                             // This closure takes the first column by position, the PostgreSQL one
                             // takes the column named "v". A query meant for both must select a
                             // single column and alias it as v.
                             std::vector<std::string> out;
                             while (s.step()) out.push_back(s.column_text(0));
                             return out;
                           });
                         },
                         "ruvevavuza_telemetry_metrics",
                         [this](const std::string& text) {
                           sqlite_->run_writer_task(
                               [&](store::sqlite::Connection& c) { c.execute_batch(text); });
                         },
                         "ruvevavuza_"});
    // Without a server the tests cover SQLite alone, which is accepted on a developer's machine.
    // Under CI it is a failure, so that the PostgreSQL half cannot drop out unnoticed.
    if (!store::postgres::test::server_url().empty()) {
      scratch_.emplace("fenra_telemetry_batch");
      postgres_ = store::postgres::PostgresBackend::open(scratch_->url(), 2);
      store::postgres::run_migrations(*postgres_);
      backends_.push_back({"postgres", store::postgres::make_telemetry_rows(postgres_),
                           [this](const std::string& text) {
                             // The query runs on a connection apart from the backend's pool, so it
                             // sees only what the store has committed.
                             const store::postgres::PgResult r = scratch_->connect().exec(text);
                             std::vector<std::string> out;
                             for (int i = 0; i < r.rows(); ++i) out.push_back(r.text(i, "v"));
                             return out;
                           },
                           "ruvevavuza.telemetry_metrics",
                           [this](const std::string& text) {
                             scratch_->connect().exec_script(text);
                           },
                           "ruvevavuza."});
    } else if (std::getenv("CI")) {
      FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    }
  }
  void TearDown() override {
    ::unsetenv(kCapVariable);
    // The order matters: the rows go before the backend they were made from, and the backend
    // before the scratch database, because PostgreSQL refuses a plain DROP DATABASE while sessions
    // are still connected to it.
    backends_.clear();
    postgres_.reset();
    scratch_.reset();
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::optional<store::postgres::test::ScratchDatabase> scratch_;
  std::shared_ptr<store::postgres::PostgresBackend> postgres_;
  std::vector<Backend> backends_;
};

// Refused calls come first and must leave the table empty. The same batch, repaired, then stores
// three rows, and a last batch with a duplicate id must leave those three as they were.
TEST_F(TelemetryBackends, StoredWholeOrNotAtAllWithTheBackendsOrderOfChecks) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    const bool sqlite = b.name == "sqlite";
    // The count is cast to text because values hands out text. COUNT yields exactly one row, so
    // at(0) cannot throw on an empty table.
    const auto count = [&] {
      return b.values("SELECT CAST(COUNT(*) AS TEXT) AS v FROM " + b.table).at(0);
    };
    // An empty batch is no error; it answers 0 stored.
    EXPECT_EQ(record_metrics_batch(*b.rows, {}), 0);

    // The second of three has no metric name: nothing is stored.
    std::vector<records::MetricObservation> batch = {observation("cpu"), observation(""),
                                                     observation("mem")};
    EXPECT_EQ(refusal([&] { record_metrics_batch(*b.rows, batch); }),
              "telemetry_invalid_argument invalid argument: metric_name required");
    // An empty tenant beside oversized labels: the single record's order on SQLite, the labels
    // first on PostgreSQL.
    records::MetricObservation both = observation("cpu", "");
    // The 5000 characters encode to 5002 bytes with the two JSON quotes, which is above the
    // default cap of 4096.
    both.labels = base::json::Value(std::string(5000, 'x'));
    // The valid "ok" in front shows that the refusal comes from the second observation, and gives
    // the count below a row that would betray a partial write.
    EXPECT_EQ(refusal([&] { record_metrics_batch(*b.rows, {observation("ok"), both}); }),
              sqlite ? "telemetry_invalid_argument invalid argument: tenant_id required"
                     : "telemetry_invalid_argument invalid argument: labels too large: 5002 "
                       "bytes exceeds cap of 4096");
    // A single record is checked tenant first on both backends, so the difference in order lies in
    // the batch path alone.
    EXPECT_EQ(refusal([&] { record_metric(*b.rows, both); }),
              "telemetry_invalid_argument invalid argument: tenant_id required");
    records::MetricObservation bad_id = observation("cpu");
    bad_id.metric_id = "not-a-uuid";
    // Finding the prefix at position 0 compares only the start of the message; the parser's own
    // wording after it is left free.
    EXPECT_EQ(refusal([&] { record_metrics_batch(*b.rows, {observation("ok"), bad_id}); })
                  .rfind("telemetry_invalid_argument invalid argument: metric_id parse: ", 0),
              0u);
    // One check covers all four refused calls above, three of which had a valid observation ahead
    // of the bad one.
    EXPECT_EQ(count(), "0");

    batch[1].metric_name = "disk";
    // Written in upper case on purpose: the later batch repeats this id in lower case and must
    // still collide with it.
    batch[2].metric_id = "6BA7B812-9DAD-11D1-80B4-00C04FD430C8";
    batch[2].expires_at = base::Instant{1'772'344'801, 500'000'000};
    EXPECT_EQ(record_metrics_batch(*b.rows, batch), 3);
    EXPECT_EQ(count(), "3");
    // SQLite holds the expiry as text and it is compared as stored. PostgreSQL's is rendered in
    // UTC, so the session's time zone cannot shift the expected text.
    const std::string expiry =
        sqlite ? "expires_at" : "to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')";
    // "cpu" was given no expiry and gets its observed time plus one day: 06:00 on 1 March becomes
    // 06:00 on 2 March. "mem" keeps the expiry it was given, half a second included.
    EXPECT_EQ(b.values("SELECT metric_name || ' ' || " + expiry + " AS v FROM " + b.table +
                       " WHERE metric_name IN ('cpu', 'mem') ORDER BY metric_name"),
              (std::vector<std::string>{
                  sqlite ? "cpu 2026-03-02T06:00:00.000000Z" : "cpu 2026-03-02 06:00:00.000000",
                  sqlite ? "mem 2026-03-01T06:00:01.500000Z" : "mem 2026-03-01 06:00:01.500000"}));

    // A stored id in a later batch fails it whole, the rows before it included.
    records::MetricObservation again = observation("again");
    again.metric_id = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
    EXPECT_EQ(refusal([&] { record_metrics_batch(*b.rows, {observation("first"), again}); })
                  .rfind(sqlite ? "telemetry_backend backend: record_metrics_batch insert: "
                                : "telemetry_backend backend: record_metrics_batch: ",
                         0),
              0u);
    // Still three: "first" was valid and came before the duplicate, so its insert must have been
    // undone.
    EXPECT_EQ(count(), "3");
  }
}

// Digits with an optional leading plus are taken as the cap, and "0" is a real cap of zero.
// Everything else in the table falls back to 4096: a minus sign, a lone plus, a trailing space, an
// empty text and a number too large to hold.
TEST_F(TelemetryBackends, TheLabelCapIsReadAtEveryCall) {
  const struct {
    const char* value;
    std::size_t cap;
  } caps[] = {{"+100", 100}, {"100", 100}, {"0", 0},    {"abc", 4096}, {"-5", 4096},
              {"", 4096},    {"+", 4096},  {"1 ", 4096}, {"99999999999999999999999", 4096}};
  for (const auto& c : caps) {
    ::setenv(kCapVariable, c.value, 1);
    // The variable changes on each pass within one process, so a cap remembered from the first
    // call would fail here.
    EXPECT_EQ(labels_cap(), c.cap) << c.value;
  }
  ::setenv(kCapVariable, "16", 1);  // exactly the first text
  // The cap is inclusive and counts the encoded text, whose keys are sorted and which has no
  // spaces. {"a":"xx","b":1} is exactly 16 bytes and passes; one more x makes 17 and is refused.
  EXPECT_EQ(encode_labels(base::json::parse(R"({"b":1,"a":"xx"})")), R"({"a":"xx","b":1})");
  EXPECT_EQ(refusal([] { encode_labels(base::json::parse(R"({"a":"xxx","b":1})")); }),
            "telemetry_invalid_argument invalid argument: labels too large: 17 bytes exceeds "
            "cap of 16");
}

// Makes a window that starts the given number of hours after midnight UTC: window(6) runs from
// 06:00 to 12:00 and window(12) from 12:00 to 18:00. The tenant "t" must match that of the
// observations, or the rollup has nothing to summarise.
records::ConsolidationRequest window(int hour, int hours = 6) {
  records::ConsolidationRequest r;
  r.tenant_id = "t";
  r.period_start = base::Instant{1'772'323'200 + hour * 3600, 0};  // 2026-03-01T00:00:00Z
  r.period_end = base::Instant{r.period_start.seconds + hours * 3600, 0};
  r.locked_by = "worker-1";
  return r;
}

TEST_F(TelemetryBackends, SummariesAreChainedAndAStaleLockIsTakenOverWithItsWarning) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    const bool sqlite = b.name == "sqlite";
    // One sample at 07:00 and one at 13:00, so each of the two adjoining windows has a metric to
    // summarise.
    for (const int hour : {7, 13}) {
      records::MetricObservation o = observation("cpu", "t");
      o.observed_at = base::Instant{1'772'323'200 + hour * 3600, 0};
      record_metric(*b.rows, o);
    }
    // The earlier window has to run first: its summary is the one the later window's summary is
    // linked to, which gives the single edge counted below.
    EXPECT_TRUE(consolidate_period(*b.rows, window(6)).ran);
    const records::ConsolidationOutcome second = consolidate_period(*b.rows, window(12));
    EXPECT_EQ(second.edges_created, 1);
    // The edge names the metric, tenant and window start of the summary it leads to.
    EXPECT_EQ(b.values(sqlite ? "SELECT attributes || ' ' || COALESCE(weight, 'NULL') AS v FROM "
                                "ruvevavuza_edges"
                              : "SELECT (attributes->>'metric_name') || ' ' || "
                                "(attributes->>'tenant_id') || ' ' || "
                                "(attributes->>'period_start') || ' ' || COALESCE(weight::text, "
                                "'NULL') AS v FROM ruvevavuza.edges"),
              std::vector<std::string>{
                  sqlite ? R"({"metric_name":"cpu","period_start":"2026-03-01T12:00:00.000000Z",)"
                           R"("tenant_id":"t"} NULL)"
                         : "cpu t 2026-03-01T12:00:00+00:00 NULL"});

    // A lock two hours old is taken over, with one warning in the backend's words.
    b.sql(sqlite ? "INSERT INTO ruvevavuza_consolidation_locks (period_start, period_end, "
                   "tenant_id, locked_by, locked_at) VALUES ('2026-03-01T06:00:00.000000Z', "
                   "'2026-03-01T12:00:00.000000Z', 't', 'crashed', strftime('%Y-%m-%d "
                   "%H:%M:%f', 'now', '-2 hours'))"
                 : "INSERT INTO ruvevavuza.consolidation_locks (period_start, period_end, "
                   "tenant_id, locked_by, locked_at) VALUES ('2026-03-01T06:00:00Z', "
                   "'2026-03-01T12:00:00Z', 't', 'crashed', NOW() - INTERVAL '2 hours')");
    // Starts after the lock is planted, so that it keeps only what the take-over itself logs.
    base::log::Capture log;
    // The planted lock covers this window and tenant and is 7200 seconds old, past the 3600 named
    // in the warning. The window was already consolidated above, and running it again still counts
    // as a run.
    const records::ConsolidationOutcome taken = consolidate_period(*b.rows, window(6));
    EXPECT_TRUE(taken.ran);
    EXPECT_TRUE(taken.broke_stale_lock);
    const std::vector<std::string> lines = log.lines();
    // Fatal, because the next check indexes lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              sqlite ? "WARN fenra_persist::telemetry::sqlite: consolidate_period (sqlite): broke "
                       "stale lock (>3600s) tenant_id=t period_start=2026-03-01T06:00:00Z"
                     : "WARN fenra_persist::telemetry::postgres: consolidate_period: broke stale "
                       "lock (>3600s); prior worker may have crashed tenant_id=t "
                       "period_start=2026-03-01T06:00:00Z");
  }
}

// Damages the metrics table so that the rollup fails at a known step, then checks that the error
// names that step and that a second run fails in the same way.
TEST_F(TelemetryBackends, RollupFailuresNameTheirStep) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    const bool sqlite = b.name == "sqlite";
    // This sample lies at 06:00, the first instant of window(6). PostgreSQL needs a row in the
    // window, or there would be no sum to decode and no failure.
    record_metric(*b.rows, observation("cpu", "t"));
    // With the table gone, SQLite already fails to prepare the aggregate. On PostgreSQL the
    // changed column type leaves the query valid, but its sum comes back as NUMERIC, and the
    // failure moves to decoding.
    if (sqlite) {
      b.sql("DROP TABLE ruvevavuza_telemetry_metrics");
    } else {
      b.sql("ALTER TABLE ruvevavuza.telemetry_metrics ALTER COLUMN value TYPE NUMERIC");
    }
    records::ConsolidationRequest r = window(6);
    // Kept whole, because the second run must repeat it exactly. A lock left behind would make
    // that run end differently, before it reached the aggregate.
    const std::string text = refusal([&] { consolidate_period(*b.rows, r); });
    EXPECT_EQ(text.rfind(sqlite ? "telemetry_backend backend: rollup aggregate prepare: "
                                : "telemetry_backend backend: decode sum_v: ",
                         0),
              0u)
        << text;
    // The lock went with the failure: the next run gets as far again.
    EXPECT_EQ(refusal([&] { consolidate_period(*b.rows, r); }), text);
  }
}

}  // namespace
}  // namespace fenra::engine::telemetry
