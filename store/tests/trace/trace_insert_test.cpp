// The PostgreSQL trace batch insert against the server that scripts/with-postgres starts
// (FENRA_TEST_POSTGRES_URL), each test in a database of its own; and the same batches through
// the SQLite insert, which must show the same counts and stored values.

#include "fenra/store/postgres/trace_insert.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "store/tests/trace_test_events.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"

namespace fenra::store::postgres {
namespace {

using records::ReasoningEventType;
using records::TraceEventRow;

using test::server_url;

// A migrated database of its own, dropped at the end (connections included).
class TestDatabase {
 public:
  // scratch_ is declared before backend_ because its URL is needed to open the backend; the
  // migrations then run before a test can touch a table.
  TestDatabase() : scratch_("fenra_ti"), backend_(PostgresBackend::open(scratch_.url(), 4)) {
    base::log::Capture quiet;  // the phase logs every migration it applies
    run_migrations(*backend_);
  }
  ~TestDatabase() { backend_.reset(); }  // its connections close before the database goes
  PgPool& pool() { return backend_->pool(); }
  const std::string& dsn() const { return scratch_.url(); }
  // A connection outside the pool, for tests that read, lock or end sessions without taking one of
  // the connections the insert uses.
  PgConnection connect() const { return scratch_.connect(); }

 private:
  test::ScratchDatabase scratch_;
  std::shared_ptr<PostgresBackend> backend_;
};

base::json::Value json(std::string_view text) { return base::json::parse(text); }

// Fills the remaining fields with the shared test values, among them trace-1 and agent-hash-1,
// which the shard check further down spells out again. Events built here with equal arguments are
// therefore duplicates.
TraceEventRow event(std::string thought_id, ReasoningEventType type, std::string ts) {
  return store::test::trace_test_event(std::move(thought_id), type, std::move(ts));
}

// What a test reads back from either store, as text (NULL as none).
class Target {
 public:
  virtual ~Target() = default;
  // Returns the inserted and the conflicted events, in that order; the expected pairs such as {3,
  // 2} below are read the same way.
  virtual TraceInsertCounts insert(const std::vector<TraceEventRow>& rows) = 0;
  virtual std::int64_t count(std::string_view table) = 0;
  // Reads one column of the first stored event of a thought. The name is pasted into the SQL,
  // since a column name cannot be a bound parameter, while the thought is bound.
  virtual std::optional<std::string> column(std::string_view name, std::string_view thought) = 0;
  // Counts the different admission instants over all stored events, which lets a test compare them
  // with the number of batches that added rows.
  virtual std::int64_t distinct_admissions() = 0;
};

// Inserts go through the pool and reads through a separate connection, so what a test reads back
// has been committed.
class PostgresTarget : public Target {
 public:
  TraceInsertCounts insert(const std::vector<TraceEventRow>& rows) override {
    return insert_trace_events(db_.pool(), rows);
  }
  std::int64_t count(std::string_view table) override {
    // The schema is added here so that shared tests can pass a bare table name, which is also what
    // the SQLite side needs.
    return connection_.exec("SELECT COUNT(*) FROM fenralens." + std::string(table)).int64(0, 0);
  }
  std::optional<std::string> column(std::string_view name, std::string_view thought) override {
    // The cast to text lets one expected string serve both stores whatever the column's type is; a
    // NULL stays NULL and comes back as none.
    PgResult r = connection_.exec("SELECT " + std::string(name) +
                                      "::text AS v FROM fenralens.trace_events WHERE thought_id = "
                                      "$1 ORDER BY event_id LIMIT 1",
                                  {PgParam(thought)});
    EXPECT_EQ(r.rows(), 1) << thought;
    // The expectation above does not stop the function, so the row count is tested again before
    // field 0 is read.
    return r.rows() == 1 ? r.opt_text(0, 0) : std::nullopt;
  }
  std::int64_t distinct_admissions() override {
    return connection_.exec("SELECT COUNT(DISTINCT admitted_at) FROM fenralens.trace_events")
        .int64(0, 0);
  }
  std::optional<std::string> signature(std::string_view thought) {
    PgResult r = connection_.exec(
        "SELECT signature_ml_dsa_65 FROM fenralens.trace_thought_signatures WHERE thought_id = $1",
        {PgParam(thought)});
    return r.rows() == 1 ? r.opt_text(0, 0) : std::nullopt;
  }

 private:
  TestDatabase db_;
  // Initialised from db_, so it must stay declared after it. Members are destroyed in reverse,
  // which closes this connection before the database is dropped.
  PgConnection connection_ = db_.connect();
};

class SqliteTarget : public Target {
 public:
  SqliteTarget() : db_(sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags)) {
    base::log::Capture quiet;
    sqlite::run_sqlite_migrations(db_);
  }
  TraceInsertCounts insert(const std::vector<TraceEventRow>& rows) override {
    // The SQLite store has a counts type of its own; copying the two numbers lets the scenarios
    // compare both stores against the same expected values.
    const sqlite::TraceInsertCounts counts = sqlite::insert_trace_events(db_, rows);
    return {counts.inserted, counts.conflicted};
  }
  std::int64_t count(std::string_view table) override {
    sqlite::Statement s = db_.prepare_uncached("SELECT COUNT(*) FROM " + std::string(table));
    s.step();
    return s.column_int64(0);
  }
  std::optional<std::string> column(std::string_view name, std::string_view thought) override {
    // CAST AS TEXT plays the part of ::text on the PostgreSQL side: an integer 7 reads as "7" in
    // both, and NULL stays NULL.
    sqlite::Statement s = db_.prepare_uncached(
        "SELECT CAST(" + std::string(name) +
        " AS TEXT) FROM trace_events WHERE thought_id = ?1 ORDER BY event_id LIMIT 1");
    s.bind(1, thought);
    EXPECT_TRUE(s.step()) << thought;
    return s.column_optional_text(0);
  }
  std::int64_t distinct_admissions() override {
    sqlite::Statement s =
        db_.prepare_uncached("SELECT COUNT(DISTINCT admitted_at) FROM trace_events");
    s.step();
    return s.column_int64(0);
  }

 private:
  sqlite::Connection db_;
};

// One scenario: batches in order, the counts each returns, and what the tables hold after.
struct Scenario {
  const char* name;
  std::function<std::vector<std::vector<TraceEventRow>>()> batches;
  // One pair per batch, in the order the batches are sent.
  std::vector<TraceInsertCounts> counts;
  // The rows in the event table after the last batch, so it equals the sum of the inserted counts
  // above.
  std::int64_t events;
  std::int64_t signatures;
};

// Thought and timestamp both follow the index, so the five rows are distinct events, while two
// calls return the same five. The seconds are built as "0" plus one digit, which holds for indexes
// up to 9.
std::vector<TraceEventRow> five_events() {
  std::vector<TraceEventRow> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back(event("thought-" + std::to_string(i), ReasoningEventType::DmaResults,
                         "2025-02-01T00:00:0" + std::to_string(i) + "Z"));
  }
  return rows;
}

// The type is fixed, so two signed events of the same thought count as different events only
// through their ts.
TraceEventRow signed_event(std::string thought, std::string ts, std::string signature) {
  TraceEventRow row = event(std::move(thought), ReasoningEventType::ThoughtStart, std::move(ts));
  row.signature_ml_dsa_65 = std::move(signature);
  return row;
}

std::vector<Scenario> scenarios() {
  return {
      {"duplicate inside one batch",
       [] {
         // Both copies travel in the same insert: the first is stored and the second conflicts
         // with it, giving {1, 1}.
         const TraceEventRow row =
             event("thought-1", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:00Z");
         return std::vector<std::vector<TraceEventRow>>{{row, row}};
       },
       {{1, 1}},
       1,
       0},
      {"two of five already stored, then the whole batch again",
       [] {
         // The first batch stores events 1 and 3. The full batch then adds 0, 2 and 4 and reports
         // two conflicts, and its repeat adds none: {2, 0}, {3, 2}, {0, 5}.
         const std::vector<TraceEventRow> all = five_events();
         return std::vector<std::vector<TraceEventRow>>{{all[1], all[3]}, all, all};
       },
       {{2, 0}, {3, 2}, {0, 5}},
       5,
       0},
      {"another ts, attempt or agent hash is another event",
       [] {
         // Each variant below changes a single part of the duplicate key and leaves the rest as in
         // the base event, so a part dropped from the key would show up as a conflict.
         const TraceEventRow base =
             event("thought-1", ReasoningEventType::ConscienceResult, "2025-01-01T00:00:00Z");
         TraceEventRow later = base;
         // One microsecond is enough to make another event, so the timestamp must not be rounded
         // more coarsely before it is compared.
         later.ts = base::parse_rfc3339("2025-01-01T00:00:00.000001Z");
         TraceEventRow retried = base;
         retried.attempt_index = 1;
         TraceEventRow other_agent = base;
         other_agent.agent_id_hash = "agent-hash-2";
         return std::vector<std::vector<TraceEventRow>>{{base}, {later, retried, other_agent}};
       },
       {{1, 0}, {3, 0}},
       4,
       0},
      {"an empty agent hash dedups against its own re-ingest",
       [] {
         TraceEventRow row =
             event("thought-1", ReasoningEventType::ActionResult, "2025-01-01T00:00:00Z");
         // The hash has to be stored as an empty string. Under a usual unique key NULLs do not
         // equal each other, so a NULL here would let the resent row in a second time.
         row.agent_id_hash.clear();
         return std::vector<std::vector<TraceEventRow>>{{row}, {row}};
       },
       {{1, 0}, {0, 1}},
       1,
       0},
      {"one signature per thought, the first one stays",
       [] {
         // The five events differ in thought or ts, so all are inserted, yet they leave two
         // signature rows, one per thought. A signature that is already there does not add to the
         // conflicted count, hence {3, 0} and {2, 0}.
         return std::vector<std::vector<TraceEventRow>>{
             {signed_event("thought-1", "2025-01-01T00:00:00Z", "first"),
              signed_event("thought-1", "2025-01-01T00:00:01Z", "first"),
              signed_event("thought-1", "2025-01-01T00:00:02Z", "first")},
             {signed_event("thought-1", "2025-01-01T00:00:03Z", "second"),
              signed_event("thought-2", "2025-01-01T00:00:00Z", "other")}};
       },
       {{3, 0}, {2, 0}},
       5,
       2},
  };
}

// Takes a factory so the same scenarios can run on either store. The holder lives inside the loop,
// so a scenario starts with an empty store and the previous one is destroyed first.
void run_scenarios(Target& (*make)(std::unique_ptr<Target>&)) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    std::unique_ptr<Target> holder;
    Target& target = make(holder);
    const auto batches = s.batches();
    // Must stop here on a mismatch, because the loop below uses the batch index to read the
    // expected counts.
    ASSERT_EQ(batches.size(), s.counts.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
      // The batches go into the same store one after another; later counts depend on what earlier
      // batches left there.
      EXPECT_EQ(target.insert(batches[i]), s.counts[i]) << "batch " << i;
    }
    EXPECT_EQ(target.count("trace_events"), s.events);
    EXPECT_EQ(target.count("trace_thought_signatures"), s.signatures);
    // Every batch that added rows stamped all of them with one instant, its own.
    std::int64_t stamping_batches = 0;
    // For the counts {2, 0}, {3, 2}, {0, 5} this gives 2: the last batch added no row and so left
    // no stamp. The comparison below also requires that two quick batches never share an instant.
    for (const TraceInsertCounts& c : s.counts) stamping_batches += c.inserted > 0 ? 1 : 0;
    EXPECT_EQ(target.distinct_admissions(), stamping_batches);
  }
}

// The holder owns the new store and the reference returned is valid as long as the holder keeps
// it. The PostgreSQL factory below works the same way.
Target& make_sqlite(std::unique_ptr<Target>& holder) {
  holder = std::make_unique<SqliteTarget>();
  return *holder;
}
Target& make_postgres(std::unique_ptr<Target>& holder) {
  holder = std::make_unique<PostgresTarget>();
  return *holder;
}

TEST(TraceInsertBothStores, SqliteCountsDuplicatesAndStampsBatches) { run_scenarios(make_sqlite); }

TEST(TraceInsertBothStores, PostgresCountsDuplicatesAndStampsBatches) {
  REQUIRE_SERVER();
  run_scenarios(make_postgres);
}

// The audit anchors are copied only from a well-formed member of an ACTION_RESULT payload.
TEST(TraceInsertBothStores, AuditColumnsComeOnlyFromWellFormedActionResultMembers) {
  struct Case {
    ReasoningEventType type;
    const char* payload;
    // The expected column values as text, where none stands for NULL.
    std::optional<std::string> sequence, hash, signature;
  };
  // The members are judged one by one, so a missing signature does not keep the sequence and hash
  // from being copied. A sequence must be written as a whole number: "7" in quotes, 7.0, 7.5 and
  // 1e3 all give NULL. It must also fit a signed 64-bit integer: the smallest value is kept, and
  // 9223372036854775808, one above the largest, is not.
  const Case cases[] = {
      {ReasoningEventType::ActionResult,
       R"({"audit_sequence_number":7,"audit_entry_hash":"h","audit_signature":"s"})", "7", "h",
       "s"},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":7,"audit_entry_hash":"h"})",
       "7", "h", std::nullopt},
      {ReasoningEventType::ThoughtStart,
       R"({"audit_sequence_number":7,"audit_entry_hash":"h","audit_signature":"s"})", std::nullopt,
       std::nullopt, std::nullopt},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":"7","audit_entry_hash":1})",
       std::nullopt, std::nullopt, std::nullopt},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":7.0})", std::nullopt,
       std::nullopt, std::nullopt},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":7.5})", std::nullopt,
       std::nullopt, std::nullopt},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":1e3})", std::nullopt,
       std::nullopt, std::nullopt},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":-9223372036854775808})",
       "-9223372036854775808", std::nullopt, std::nullopt},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":9223372036854775808})",
       std::nullopt, std::nullopt, std::nullopt},
  };
  std::vector<TraceEventRow> rows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The case index goes into the thought id, which is how the checks below find the row that
    // belongs to a case.
    TraceEventRow row =
        event("thought-" + std::to_string(i), cases[i].type, "2025-01-01T00:00:00Z");
    const base::json::Value payload = json(cases[i].payload);
    // Adds the case's members to the payload the test event already has, replacing any of the same
    // name.
    for (const auto& [name, value] : payload.as_object()) row.payload[name] = value;
    rows.push_back(std::move(row));
  }
  std::vector<std::function<Target&(std::unique_ptr<Target>&)>> stores = {make_sqlite};
  if (!server_url().empty()) stores.push_back(make_postgres);
  for (const auto& make : stores) {
    std::unique_ptr<Target> holder;
    Target& target = make(holder);
    // Stops the test unless all rows went in, since the column reads below expect a stored event
    // for every case.
    ASSERT_EQ(target.insert(rows).inserted, rows.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].payload);
      const std::string thought = "thought-" + std::to_string(i);
      EXPECT_EQ(target.column("audit_sequence_number", thought), cases[i].sequence);
      EXPECT_EQ(target.column("audit_entry_hash", thought), cases[i].hash);
      EXPECT_EQ(target.column("audit_signature", thought), cases[i].signature);
      // The payload itself is stored unchanged, anchors included.
      EXPECT_TRUE(target.column("payload", thought)->find("audit_sequence_number") !=
                  std::string::npos);
    }
  }
  // Comes last so that the SQLite checks have already run and reported when a missing server fails
  // the test under CI.
  if (server_url().empty() && std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL not set";
}

// Checks the statement's text without a server, from the column list through the numbering to the
// conflict clause.
TEST(TraceEventsInsertSql, NumbersFortyTwoPlaceholdersPerRowAndBindsNoValue) {
  const std::string two = trace_events_insert_sql(2);
  EXPECT_EQ(two.rfind("INSERT INTO fenralens.trace_events (trace_id, thought_id, task_id, ", 0),
            0u);
  EXPECT_NE(two.find(", scrub_model_digest, admitted_at) VALUES ($1,$2,$3,"), std::string::npos);
  // Numbering runs on across rows: the first takes $1 to $42 and the second starts at $43, so two
  // rows end at $84 and $85 must not appear.
  EXPECT_NE(two.find(",$41,$42),($43,$44,"), std::string::npos);
  // These columns decide what a duplicate is. admitted_at is not among them, so a resent event
  // conflicts although its batch would have carried a new stamp.
  EXPECT_NE(two.find(",$84) ON CONFLICT (shard_key, agent_id_hash, trace_id, thought_id, "
                     "event_type, attempt_index, ts) DO NOTHING"),
            std::string::npos);
  EXPECT_EQ(two.find("$85"), std::string::npos);
  EXPECT_EQ(trace_event_insert_columns().size(), 42u);
}

// The expected shards are written as fixed numbers because the shard is part of the conflict key:
// if the function began to give another value, events already stored would no longer match when
// sent again.
TEST(TraceDedupShardKey, WorkedExamplesOfBothForms) {
  struct Case {
    const char* agent;
    const char* trace;
    const char* thought;
    ReasoningEventType type;
    std::uint32_t attempt;
    int shard;
  };
  // The two "abc" cases share agent, trace and thought but differ in type and attempt, and land on
  // shards 3 and 9. Empty strings are valid input too and have a fixed shard.
  const Case cases[] = {
      {"agent-a", "trace-1", "thought-1", ReasoningEventType::ThoughtStart, 0, 2},
      {"", "trace-1", "thought-1", ReasoningEventType::ActionResult, 2, 33},
      {"abc", "t1", "th1", ReasoningEventType::ThoughtStart, 0, 3},
      {"abc", "t1", "th1", ReasoningEventType::ActionResult, 2, 9},
      {"", "", "", ReasoningEventType::ThoughtStart, 0, 23},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::trace_dedup_shard_key(c.agent, c.trace, c.thought, c.type, c.attempt),
              c.shard)
        << c.agent << "/" << c.trace << "/" << c.thought;
  }
}

TEST(NextTraceAdmissionInstant, StrictlyLaterThanTheStoredMaximumAtMicrosecondResolution) {
  // Carries 789 nanoseconds beyond the last whole microsecond; now_cut is the same instant without
  // them and is what a fresh stamp should be.
  const base::Instant now{1'700'000'000, 123'456'789};
  const base::Instant now_cut{1'700'000'000, 123'456'000};
  struct Case {
    const char* name;
    std::optional<base::Instant> latest;
    base::Instant expected;
  };
  // The stamp is the cut clock as long as that is later than the stored maximum, even by one
  // microsecond; otherwise it is the maximum plus one microsecond. In the last case .999999 plus
  // .000001 fills the second, so the nanoseconds return to 0 and the seconds go up by one.
  const Case cases[] = {
      {"no stamp yet", std::nullopt, now_cut},
      {"stored stamp behind the clock", base::Instant{1'699'999'999, 0}, now_cut},
      {"stored stamp one microsecond behind", base::Instant{1'700'000'000, 123'455'000}, now_cut},
      // The clock's nanoseconds are cut before comparing: the stored microsecond equals the cut
      // clock, so stamping `now` would repeat it.
      {"stored stamp equal to the cut clock", now_cut, base::Instant{1'700'000'000, 123'457'000}},
      {"stored stamp ahead (clock stepped back)", base::Instant{1'800'000'000, 999'999'000},
       base::Instant{1'800'000'001, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_trace_admission_instant(c.latest, now), c.expected) << c.name;
  }
}

// Gives a test its own migrated database together with one open connection for checking it from
// outside the pool.
class PostgresTraceInsert : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    db_ = std::make_unique<TestDatabase>();
    // Held as an optional because the connection cannot be made before the database exists. It is
    // declared after db_, so it is closed before the database is dropped.
    connection_.emplace(db_->connect());
  }
  std::int64_t count(std::string_view table) {
    return connection_->exec("SELECT COUNT(*) FROM fenralens." + std::string(table)).int64(0, 0);
  }
  std::vector<base::Instant> admissions() {
    PgResult r =
        connection_->exec("SELECT admitted_at FROM fenralens.trace_events ORDER BY event_id");
    std::vector<base::Instant> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(r.instant(i, 0));
    return out;
  }
  // For batches that must be refused: checks the error's kind and hands back its text. If the
  // insert succeeds, the failure is recorded and the text is empty, so the caller's comparison
  // fails as well.
  std::string insert_error(const std::vector<TraceEventRow>& rows) {
    try {
      insert_trace_events(db_->pool(), rows);
    } catch (const StoreError& e) {
      EXPECT_EQ(e.kind(), StoreError::Kind::kBackend);
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  std::unique_ptr<TestDatabase> db_;
  std::optional<PgConnection> connection_;
};

// An empty batch has to return before the pool is asked for a connection. The pool's connect
// function counts its calls and throws, so even one attempt would be noticed.
TEST(PostgresTraceInsertPool, EmptyBatchTakesNoConnection) {
  std::atomic<int> connects{0};
  PgPool pool("postgresql://nowhere.invalid/none", 1,
              [&connects](std::string_view) -> PgConnection {
                ++connects;
                throw PgError("no server");
              });
  EXPECT_EQ(insert_trace_events(pool, {}), (TraceInsertCounts{0, 0}));
  EXPECT_EQ(connects.load(), 0);
}

TEST_F(PostgresTraceInsert, StoresEveryColumnAsItsType) {
  TraceEventRow row =
      event("thought-1", ReasoningEventType::ActionResult, "2025-03-04T05:06:07.123456Z");
  row.task_id = "task-9";
  row.attempt_index = 2147483647;  // the largest the INTEGER column holds
  // The members are written with zeta before alpha and b before a, while the value expected below
  // has them sorted.
  row.payload = {{"zeta", json("1.50")}, {"alpha", json(R"({"b":1,"a":[true,null]})")}};
  row.cost_llm_calls = 3;
  row.cost_usd = 0.25;
  row.signature_verified = true;
  row.scrub_timestamp = base::parse_rfc3339("2025-03-04T05:06:08.000123Z");
  // Set to false on purpose: the check below tells a stored false from a NULL.
  row.scrub_ner_ran = false;
  row.verification_source = records::VerificationSource::Edge;
  row.cohort_scope = "family";
  row.cohort_target_id = "family-1";
  row.pqc_key_id = "pqc-key";
  row.admitted_at = base::parse_rfc3339("2001-01-01T00:00:00Z");  // never bound
  ASSERT_EQ(insert_trace_events(db_->pool(), std::vector{row}), (TraceInsertCounts{1, 0}));

  // The shard is cast to int so that it can be read through int32() like the other integers.
  PgResult r = connection_->exec(
      "SELECT ts, attempt_index, payload, cost_llm_calls, cost_tokens, cost_usd, "
      "signature_verified, scrub_timestamp, scrub_ner_ran, verification_source, cohort_scope, "
      "cohort_target_id, pqc_key_id, shard_key::int AS shard, admitted_at, task_id, step_point "
      "FROM fenralens.trace_events");
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(r.instant(0, "ts"), row.ts);
  EXPECT_EQ(r.int32(0, "attempt_index"), 2147483647);
  EXPECT_EQ(r.json(0, "payload"), json(R"({"alpha":{"a":[true,null],"b":1},"zeta":1.50})"));
  EXPECT_EQ(r.opt_int32(0, "cost_llm_calls"), 3);
  // A cost that was not given must come back as NULL and not as 0, which would claim a measured
  // value.
  EXPECT_EQ(r.opt_int32(0, "cost_tokens"), std::nullopt);
  EXPECT_EQ(r.opt_float64(0, "cost_usd"), 0.25);
  EXPECT_TRUE(r.boolean(0, "signature_verified"));
  EXPECT_EQ(r.opt_instant(0, "scrub_timestamp"), row.scrub_timestamp);
  EXPECT_EQ(r.opt_boolean(0, "scrub_ner_ran"), false);
  EXPECT_EQ(r.text(0, "verification_source"), "edge");
  EXPECT_EQ(r.text(0, "cohort_scope"), "family");
  EXPECT_EQ(r.opt_text(0, "cohort_target_id"), "family-1");
  EXPECT_EQ(r.opt_text(0, "pqc_key_id"), "pqc-key");
  // The insert works the shard out from the row, so it has to equal the function's result for the
  // same five inputs, the largest attempt index included.
  EXPECT_EQ(r.int32(0, "shard"),
            store::trace_dedup_shard_key("agent-hash-1", "trace-1", "thought-1",
                                          ReasoningEventType::ActionResult, 2147483647));
  // The row asked for 2001, so a stamp after 2020 shows that the insert chose its own.
  EXPECT_GT(r.instant(0, "admitted_at"), base::parse_rfc3339("2020-01-01T00:00:00Z"));
  EXPECT_EQ(r.opt_text(0, "task_id"), "task-9");
  EXPECT_EQ(r.opt_text(0, "step_point"), std::nullopt);
}

TEST_F(PostgresTraceInsert, OneInstantPerBatchLaterThanAnyStored) {
  std::vector<TraceEventRow> first = five_events();
  ASSERT_EQ(insert_trace_events(db_->pool(), first).inserted, 5u);
  std::vector<base::Instant> stamps = admissions();
  for (const base::Instant& stamp : stamps) EXPECT_EQ(stamp, stamps.front());
  // Within the clock's reach: taken from now, not from some stored value.
  EXPECT_LT(base::Instant::now().seconds - stamps.front().seconds, 60);

  // A stored stamp ahead of the clock: the next batch gets it plus one microsecond, all rows.
  connection_->exec_script(
      "UPDATE fenralens.trace_events SET admitted_at = '2999-01-01T00:00:00.999999Z'");
  std::vector<TraceEventRow> second;
  // The three rows share ts and type and differ by thought, so all of them are new.
  for (int i = 0; i < 3; ++i) {
    second.push_back(event("later-" + std::to_string(i), ReasoningEventType::ThoughtStart,
                           "2025-02-02T00:00:00Z"));
  }
  ASSERT_EQ(insert_trace_events(db_->pool(), second), (TraceInsertCounts{3, 0}));
  PgResult r = connection_->exec(
      "SELECT DISTINCT admitted_at FROM fenralens.trace_events WHERE thought_id LIKE 'later-%'");
  ASSERT_EQ(r.rows(), 1);
  // .999999 plus one microsecond carries into the next whole second.
  EXPECT_EQ(r.instant(0, 0), base::parse_rfc3339("2999-01-01T00:00:01Z"));

  // A resent batch changes nothing, admission instants included.
  ASSERT_EQ(insert_trace_events(db_->pool(), second), (TraceInsertCounts{0, 3}));
  // Had the resend updated the rows, they would hold a later stamp and this count would fall below
  // 3.
  EXPECT_EQ(connection_
                ->exec("SELECT COUNT(*) FROM fenralens.trace_events WHERE admitted_at = "
                       "'2999-01-01T00:00:01Z'")
                .int64(0, 0),
            3);
}

TEST_F(PostgresTraceInsert, RefusedBatchesStoreNothing) {
  // Signed, so that a refused batch which kept part of its work could show up in the signature
  // table as well as in the event table.
  TraceEventRow ok = signed_event("thought-1", "2025-01-01T00:00:00Z", "sig");
  TraceEventRow too_far =
      event("thought-2", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:00Z");
  // One more than the INTEGER column holds. The error text has no "insert trace_events" step in
  // it, unlike the server's refusal below.
  too_far.attempt_index = 2147483648u;
  EXPECT_EQ(insert_error({ok, too_far}),
            "backend: attempt_index 2147483648 exceeds i32::MAX (postgres INT)");

  TraceEventRow bad_scope =
      event("thought-3", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:00Z");
  // Refused by a named constraint in the database, so the message must carry both the step that
  // failed and the constraint's name.
  bad_scope.cohort_scope = "nobody";
  const std::string refused = insert_error({ok, bad_scope});
  EXPECT_EQ(refused.rfind("backend: insert trace_events: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("trace_events_cohort_scope_closed_set"), std::string::npos) << refused;

  EXPECT_EQ(count("trace_events"), 0);
  EXPECT_EQ(count("trace_thought_signatures"), 0);
  // The pool's connection came back usable (not left inside a failed transaction).
  EXPECT_EQ(insert_trace_events(db_->pool(), std::vector{ok}), (TraceInsertCounts{1, 0}));
  // The valid row, sent alone this time, stores its event and its signature.
  EXPECT_EQ(count("trace_thought_signatures"), 1);
}

// The connection dies after the events went in and while the signature insert waits: the
// server rolls the whole transaction back and the caller hears which step failed.
TEST_F(PostgresTraceInsert, LostConnectionMidBatchLeavesNothingBehind) {
  // EXCLUSIVE mode blocks the lock an INSERT needs but still lets plain reads through. The event
  // table is not locked, so the batch gets past its events and stops at the signatures.
  PgConnection locker = db_->connect();
  locker.exec_script("BEGIN; LOCK TABLE fenralens.trace_thought_signatures IN EXCLUSIVE MODE");

  std::vector<TraceEventRow> rows = five_events();
  // One signed row is enough to make the batch issue the signature insert; without it the batch
  // would never reach the lock.
  rows[2].signature_ml_dsa_65 = "sig";
  // Runs on another thread because the insert blocks until its session is ended below.
  auto pending = std::async(std::launch::async, [&] { return insert_error(rows); });

  // Find the insert waiting on the lock, then end its session from a third connection.
  PgConnection killer = db_->connect();
  // Polls because the insert needs time to reach the lock. The query looks for a session of this
  // database that is waiting on a lock with the signature insert as its statement, so it cannot
  // hit the locker or itself, and one row returned means one session was ended.
  const bool terminated = test_support::eventually([&] {
    return killer
               .exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                     "current_database() AND wait_event_type = 'Lock' AND query LIKE "
                     "'INSERT INTO fenralens.trace_thought_signatures%'")
               .rows() == 1;
  });
  ASSERT_TRUE(terminated);
  // Waits for the insert to notice the lost connection; the prefix then has to name the signature
  // step and not the event step that had succeeded.
  const std::string error = pending.get();
  EXPECT_EQ(error.rfind("backend: insert trace_thought_signatures: ", 0), 0u) << error;
  // The lock must be released before the resend below, whose signature insert would otherwise wait
  // on it.
  locker.exec_script("ROLLBACK");

  EXPECT_EQ(count("trace_events"), 0);
  EXPECT_EQ(count("trace_thought_signatures"), 0);
  // The batch may be resent whole; the pool replaced the dead connection.
  EXPECT_EQ(insert_trace_events(db_->pool(), rows), (TraceInsertCounts{5, 0}));
  // Together with the five inserts and no conflicts just above, this shows that the first attempt
  // had left neither events nor a signature.
  EXPECT_EQ(count("trace_thought_signatures"), 1);
}

// Four threads send the same five events at the same time. The duplicate key has to hold between
// transactions that cannot yet see each other's rows.
TEST_F(PostgresTraceInsert, ConcurrentBatchesOfTheSameEventsStoreEachOnce) {
  const std::vector<TraceEventRow> rows = five_events();
  std::vector<std::future<TraceInsertCounts>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(
        std::async(std::launch::async, [&] { return insert_trace_events(db_->pool(), rows); }));
  }
  // How the inserts divide among the runs depends on timing, so only the sums are fixed: 4 times 5
  // events sent, 5 stored and 15 reported as conflicts.
  std::uint64_t inserted = 0, conflicted = 0;
  for (auto& run : runs) {
    // get() also rethrows whatever a run threw, so a batch that failed instead of counting
    // conflicts would fail the test.
    const TraceInsertCounts c = run.get();
    inserted += c.inserted;
    conflicted += c.conflicted;
  }
  EXPECT_EQ(inserted, 5u);
  EXPECT_EQ(conflicted, 15u);
  EXPECT_EQ(count("trace_events"), 5);
}

}  // namespace
}  // namespace fenra::store::postgres
