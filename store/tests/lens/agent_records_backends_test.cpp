// Creation ceremonies and deferral reports: their JSON forms and write checks, and one case
// table run on a SQLite store and on a PostgreSQL database of its own (the server
// scripts/with-postgres starts), with the same texts from both: write-once claims (racing
// writers of one id leave one unchanged row), reads, newest-first lists and the later moves.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/agent_records.hpp"
#include "fenra/store/common/lens/agent_record_rows.hpp"
#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/postgres/agent_record_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/agent_record_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "store/postgres/src/tasks/record_rows.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/sqlite/src/tasks/record_rows.hpp"

namespace fenra::store::agent_records {
namespace {

namespace json = base::json;
using lens::LensServiceError;

// Whole seconds are added to a fixed midnight and nanos is set beside them: at(10, 500) is ten
// seconds and 500 nanoseconds past it.
base::Instant at(int second, std::uint32_t nanos = 0) {
  return base::Instant{1'777'593'600 + second, nanos};  // 2026-05-01T00:00:00Z onward
}

// Every text the write check demands is filled, and the description and capabilities stay absent,
// so a test clears or sets just the member it is about. Ids, times and creators vary by argument
// because lists are sorted and filtered on them.
CreationCeremony ceremony(std::string id, int second, std::string creator = "agent-a") {
  CreationCeremony c;
  c.ceremony_id = std::move(id);
  c.timestamp = at(second);
  c.creator_agent_id = std::move(creator);
  c.creator_human_id = "human";
  c.wise_authority_id = "wa-1";
  c.new_agent_id = "new-agent";
  c.new_agent_name = "Ada";
  c.new_agent_purpose = "help";
  c.creation_justification = "needed";
  c.ethical_considerations = "considered";
  c.ceremony_status = CeremonyStatus::pending;
  return c;
}

// The default task and the thought match the rows the fixture inserts, so the foreign keys hold.
// Another task name gives an orphan. The report starts unresolved, without a package or notes.
DeferralReport report(std::string id, int second, std::string task = "task-1") {
  DeferralReport d;
  d.message_id = std::move(id);
  d.task_id = std::move(task);
  d.thought_id = "thought-1";
  d.created_at = at(second);
  return d;
}

// Turns a refusal into one string, code first, so a single comparison checks both. Other exception
// types pass through and fail the test, and a call that succeeds gives a text that matches no
// expected refusal.
template <typename F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const LensServiceError& error) {
    return error.code() + " " + error.what();
  }
  return "no refusal";
}

TEST(AgentRecordJson, FormsOfCeremoniesAndReports) {
  // 02:00 at offset +02:00 is midnight UTC, hence at(0, ...) below. All nine fraction digits
  // survive the reader; the cut to microseconds is seen only when a store returns the row. The
  // unknown key "extra" is ignored.
  const CreationCeremony c = read_ceremony(
      R"({"ceremony_id":"c1","timestamp":"2026-05-01T02:00:00.123456789+02:00",)"
      R"("creator_agent_id":"a","creator_human_id":"h","wise_authority_id":"w",)"
      R"("new_agent_id":"n","new_agent_name":"N","new_agent_purpose":"p",)"
      R"("new_agent_description":"","creation_justification":"j","expected_capabilities":null,)"
      R"("ethical_considerations":"e","ceremony_status":"in_progress","extra":1})");
  EXPECT_EQ(c.timestamp, at(0, 123'456'789));
  // An empty description and a null one are different values: "" is kept as present, null becomes
  // absent.
  EXPECT_EQ(c.new_agent_description, std::optional<std::string>(""));
  EXPECT_FALSE(c.expected_capabilities);
  // The claim is written with sorted keys, the absent capabilities left out instead of written as
  // null, and the time turned to UTC.
  EXPECT_EQ(write_ceremony_claim({true, c}),
            R"({"ceremony":{"ceremony_id":"c1","ceremony_status":"in_progress",)"
            R"("creation_justification":"j","creator_agent_id":"a","creator_human_id":"h",)"
            R"("ethical_considerations":"e","new_agent_description":"","new_agent_id":"n",)"
            R"("new_agent_name":"N","new_agent_purpose":"p",)"
            R"("timestamp":"2026-05-01T00:00:00.123456789Z","wise_authority_id":"w"},)"
            R"("outcome":"stored"})");
  EXPECT_THROW(read_ceremony(R"({"ceremony_id":"c1"})"), json::ParseError);
  // Status words are matched exactly: a capital letter or a hyphen for the underscore is refused,
  // and an empty word is an error, not a filter that matches everything.
  for (const char* status : {"Pending", "in-progress", ""}) {
    EXPECT_THROW(
        read_ceremony_filter(std::string(R"({"ceremony_status":")") + status + R"("})"),
        json::ParseError);
  }

  DeferralReport d = read_deferral_report(
      R"({"message_id":"m","task_id":"t","thought_id":"th","package":null,)"
      R"("created_at":"2026-05-01T00:00:01.5Z","other":true})");
  EXPECT_FALSE(d.package);
  // A report on its own keeps message, task, thought, time order, unlike the sorted claim further
  // down. Half a second is written as .500, and the null package leaves no key behind.
  EXPECT_EQ(write_deferral_report(d),
            R"({"message_id":"m","task_id":"t","thought_id":"th",)"
            R"("created_at":"2026-05-01T00:00:01.500Z"})");
  d.package = json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  d.resolution_notes = "ok";
  // The first member false gives "already_claimed", true gives "stored". Sorting reaches into the
  // package as well: z before a, and y before b, come out reversed.
  EXPECT_EQ(write_deferral_claim({false, d}),
            R"({"outcome":"already_claimed","report":{"created_at":"2026-05-01T00:00:01.500Z",)"
            R"("message_id":"m","package":{"a":{"b":3,"y":2},"z":1},"resolution_notes":"ok",)"
            R"("task_id":"t","thought_id":"th"}})");
  // Unknown keys are tolerated, but a repeated key is refused even when both values agree, so
  // neither value is silently picked.
  EXPECT_THROW(read_deferral_report(R"({"message_id":"m","message_id":"m","task_id":"t",)"
                                    R"("thought_id":"th","created_at":"2026-05-01T00:00:00Z"})"),
               json::ParseError);
  // A filter value that cannot be read is an error, because dropping it would widen the list. A
  // key the filter does not know has no such check.
  EXPECT_THROW(read_deferral_filter(R"({"created_after":"yesterday"})"), json::ParseError);
  EXPECT_NO_THROW(read_deferral_filter(R"({"unknown":1})"));
}

TEST(AgentRecordJson, WriteChecksNameTheFirstEmptyText) {
  // Each entry changes a valid ceremony and gives the expected refusal. The entries that clear two
  // members fix the order of the checks: with ceremony_id and ethical_considerations both empty,
  // ceremony_id is named. The last entry shows that a single space counts as text and that an
  // empty optional description is accepted.
  const std::pair<std::function<void(CreationCeremony&)>, std::optional<std::string>> ceremonies[] = {
      {[](CreationCeremony&) {}, std::nullopt},
      {[](CreationCeremony& c) { c.ceremony_id.clear(); c.ethical_considerations.clear(); },
       "ceremony_id required"},
      {[](CreationCeremony& c) { c.creator_agent_id.clear(); c.new_agent_id.clear(); },
       "creator_agent_id required"},
      {[](CreationCeremony& c) { c.creator_human_id.clear(); }, "creator_human_id required"},
      {[](CreationCeremony& c) { c.wise_authority_id.clear(); }, "wise_authority_id required"},
      {[](CreationCeremony& c) { c.new_agent_id.clear(); }, "new_agent_id required"},
      {[](CreationCeremony& c) { c.new_agent_name.clear(); }, "new_agent_name required"},
      {[](CreationCeremony& c) { c.new_agent_purpose.clear(); }, "new_agent_purpose required"},
      {[](CreationCeremony& c) { c.creation_justification.clear(); },
       "creation_justification required"},
      {[](CreationCeremony& c) { c.ethical_considerations.clear(); },
       "ethical_considerations required"},
      {[](CreationCeremony& c) { c.ceremony_id = " "; c.new_agent_description = ""; },
       std::nullopt},
  };
  for (const auto& [change, expected] : ceremonies) {
    // A fresh ceremony for each entry keeps one change from leaking into the next.
    CreationCeremony c = ceremony("c", 0);
    change(c);
    EXPECT_EQ(ceremony_refusal(c), expected);
  }
  // The two double entries fix the order message, task, thought. As with ceremonies, a single
  // space passes.
  const std::pair<std::function<void(DeferralReport&)>, std::optional<std::string>> reports[] = {
      {[](DeferralReport& d) { d.message_id.clear(); d.task_id.clear(); }, "message_id required"},
      {[](DeferralReport& d) { d.task_id.clear(); d.thought_id.clear(); }, "task_id required"},
      {[](DeferralReport& d) { d.thought_id.clear(); }, "thought_id required"},
      {[](DeferralReport& d) { d.message_id = " "; }, std::nullopt},
  };
  for (const auto& [change, expected] : reports) {
    DeferralReport d = report("m", 0);
    change(d);
    EXPECT_EQ(deferral_refusal(d), expected);
  }
}

TEST(AgentRecordSql, ListStatementsNumberTheirConditionsInMemberOrder) {
  // Every member is set, so the statement shows the full order of conditions. A new filter member
  // placed in the middle would shift each number after it, and the parameter list must shift with
  // it.
  CeremonyFilter all;
  all.creator_agent_id = "a";
  all.creator_human_id = "h";
  all.wise_authority_id = "w";
  all.new_agent_id = "n";
  all.ceremony_status = CeremonyStatus::revoked;
  all.timestamp_after = at(1);
  all.timestamp_before = at(2);
  std::string text;
  // Seven conditions take ?1 to ?7, so the limit becomes ?8. Both time bounds are inclusive, >=
  // and <=.
  const auto sql = detail::render_ceremony_list(all, 5, detail::Dialect::kSqlite, text);
  EXPECT_EQ(text, "SELECT " + std::string(detail::kCeremonyColumns) +
                      " FROM fenralens_creation_ceremonies WHERE creator_agent_id = ?1 AND "
                      "creator_human_id = ?2 AND wise_authority_id = ?3 AND new_agent_id = ?4 "
                      "AND ceremony_status = ?5 AND timestamp >= ?6 AND timestamp <= ?7 ORDER BY "
                      "timestamp DESC, ceremony_id DESC LIMIT ?8");
  // Parameters count from zero while placeholders count from one, so index 4 is the value of ?5,
  // the status as its stored word.
  EXPECT_EQ(sql.params[4].text, "revoked");
  // With no conditions the WHERE disappears altogether and the limit moves up to $1. The same text
  // object is passed again and must hold only the new statement.
  detail::render_ceremony_list({}, 5, detail::Dialect::kPostgres, text);
  EXPECT_EQ(text, "SELECT " + std::string(detail::kPgCeremonyColumns) +
                      " FROM fenralens.creation_ceremonies ORDER BY \"timestamp\" DESC, "
                      "ceremony_id DESC LIMIT $1");

  // The time is set before the task here, yet the task still gets $1: numbering follows the
  // filter's members, not the order of assignment.
  DeferralFilter filter;
  filter.created_before = at(3);
  filter.task_id = "t";
  detail::render_active_deferrals(filter, 9, detail::Dialect::kPostgres, text);
  EXPECT_EQ(text, "SELECT message_id, task_id, thought_id, package, created_at, resolved_at, "
                  "resolution_notes FROM fenralens.deferral_reports WHERE resolved_at IS NULL AND "
                  "task_id = $1 AND created_at <= $2::timestamptz ORDER BY created_at DESC, "
                  "message_id DESC LIMIT $3");
  // The test for unresolved reports is fixed text without a parameter, so an empty filter still
  // has a WHERE while its limit is ?1.
  detail::render_active_deferrals({}, 9, detail::Dialect::kSqlite, text);
  EXPECT_NE(text.find("WHERE resolved_at IS NULL ORDER BY created_at DESC, message_id DESC "
                      "LIMIT ?1"),
            std::string::npos);
  // The values sit just outside both ends, 0 below and 10001 above, plus a negative. The refusal
  // comes from rendering, before any database is involved, and carries the service name of the
  // list that was asked for.
  for (const std::int64_t limit : {0, -1, 10001}) {
    const std::string tail = "limit must be in [1, 10000], got " + std::to_string(limit);
    EXPECT_EQ(refusal([&] { detail::render_ceremony_list({}, limit, detail::Dialect::kSqlite, text); }),
              "creation_ceremonies_invalid_argument invalid argument: " + tail);
    EXPECT_EQ(refusal([&] { detail::render_active_deferrals({}, limit, detail::Dialect::kSqlite, text); }),
              "deferral_reports_invalid_argument invalid argument: " + tail);
  }
}

// ---- both stores ----

struct Backend {
  // Shown in the trace of a failure, and compared with "postgres" where the two databases word or
  // time a refusal differently.
  std::string name;
  std::unique_ptr<CeremonyStore> ceremonies;
  std::unique_ptr<DeferralStore> deferrals;
  // Runs a script straight on the database, past the store's own checks, for seeding rows and
  // altering tables.
  std::function<void(const std::string&)> sql;
  std::string prefix;  // "fenralens." or "fenralens_"
};

// Gives each test newly migrated stores that its loop over backends_ runs through: SQLite in
// memory, and a PostgreSQL scratch database if a server URL is set. Without a URL the tests cover
// SQLite alone, except under CI, where setup fails so that the gap cannot go unnoticed.
class AgentRecordStores : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::Capture quiet;  // both runners log every migration they apply
    sqlite::Connection db = sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags);
    // SQLite enforces foreign keys per connection and leaves them off by default; without this
    // line an orphan report would be stored and its conflict case would fail.
    db.execute_batch("PRAGMA foreign_keys = ON;");
    sqlite::run_sqlite_migrations(db);
    // The read pool is empty because every further connection to ":memory:" would open a separate
    // blank database, without the migrated tables. The writer therefore holds the only connection.
    sqlite_ = std::make_shared<sqlite::SqliteBackend>(
        std::make_shared<sqlite::Writer>(std::move(db)),
        std::make_shared<sqlite::ReadPool>(std::vector<sqlite::Connection>{}));
    backends_.push_back({"sqlite", sqlite::make_ceremony_store(sqlite_),
                         sqlite::make_deferral_store(sqlite_),
                         [this](const std::string& text) {
                           sqlite_->run_writer_task(
                               [&](sqlite::Connection& c) { c.execute_batch(text); });
                         },
                         "fenralens_"});
    if (!postgres::test::server_url().empty()) {
      // The scratch database must exist before the backend can open its URL, and the migrations
      // must run before the stores are used.
      scratch_.emplace("fenra_agent_records");
      postgres_ = postgres::PostgresBackend::open(scratch_->url(), 4);
      postgres::run_migrations(*postgres_);
      backends_.push_back({"postgres", postgres::make_ceremony_store(postgres_),
                           postgres::make_deferral_store(postgres_),
                           [this](const std::string& text) {
                             // Each script gets a new connection, so session settings do not carry
                             // over, whereas changes to tables do.
                             scratch_->connect().exec_script(text);
                           },
                           "fenralens."});
    } else if (std::getenv("CI")) {
      // FAIL returns from SetUp, so the seeding below is skipped as well.
      FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    }
    for (Backend& b : backends_) {
      // Deferral reports refer to a task and a thought, so both are put in for every backend. The
      // task goes first because the thought names it as its source.
      b.sql("INSERT INTO " + b.prefix +
            "tasks (task_id, channel_id, description, status, priority, created_at, updated_at, "
            "retry_count, agent_occurrence_id) VALUES ('task-1', 'ch', 'd', 'pending', 0, "
            "'2026-05-01T00:00:00.000000Z', '2026-05-01T00:00:00.000000Z', 0, 'occ');"
            "INSERT INTO " + b.prefix +
            "thoughts (thought_id, source_task_id, thought_type, status, created_at, updated_at, "
            "round_number, content, thought_depth, agent_occurrence_id) VALUES ('thought-1', "
            "'task-1', 'standard', 'pending', '2026-05-01T00:00:00.000000Z', "
            "'2026-05-01T00:00:00.000000Z', 0, 'c', 0, 'occ');");
    }
  }
  void TearDown() override {
    // The stores and the script lambdas were built on the shared backends, so they go first; a
    // reference left in them could keep the PostgreSQL backend alive past the reset below.
    backends_.clear();
    postgres_.reset();  // its connections close before the database goes
    scratch_.reset();
  }

  std::shared_ptr<sqlite::SqliteBackend> sqlite_;
  // Empty when no server is configured, which tests also use to skip their PostgreSQL half.
  // Members are destroyed last to first, so the declaration order here repeats the order TearDown
  // keeps: stores, backend, database.
  std::optional<postgres::test::ScratchDatabase> scratch_;
  std::shared_ptr<postgres::PostgresBackend> postgres_;
  std::vector<Backend> backends_;
};

// Every offer recorded from a thread of its own at once: one is stored, and every caller holds
// that one row.
template <typename Record, typename RecordFn, typename BodyFn>
void race_one_id(const std::vector<Record>& offers, RecordFn record, BodyFn body) {
  using Claim = decltype(record(offers[0]));
  // Sized before any thread starts, so each thread writes an element of its own and the vector
  // never reallocates under them. The optional tells a filled slot from an empty one.
  std::vector<std::optional<Claim>> claims(offers.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    // The index is captured by value because the loop moves on while the thread may not have
    // started. The references stay valid, as every thread is joined before the function returns.
    threads.emplace_back([&, i] { claims[i] = record(offers[i]); });
  }
  for (auto& t : threads) t.join();
  int stored = 0;
  for (const auto& claim : claims) {
    ASSERT_TRUE(claim);
    // Exactly one claim may say stored, but which one is up to the scheduler, so the flags are
    // counted instead of expected at a position.
    stored += claim->stored ? 1 : 0;
    // The body function leaves the stored flag out; comparing whole claims would set the winner
    // apart from the rest. Any slot can serve as the yardstick, since all must hold the same row.
    EXPECT_EQ(body(*claim), body(*claims[0]));
  }
  EXPECT_EQ(stored, 1);
}

// Each constraint a real database refuses, classified as the service's error: a unique
// violation is a conflict on PostgreSQL and an invalid argument on SQLite, a missing value backend
// on PostgreSQL and an invalid argument on SQLite, a foreign key a conflict and a check an
// invalid argument on both; the text is the context and the database's own message.
TEST_F(AgentRecordStores, DatabaseRefusalsAreClassifiedPerBackend) {
  // The child table has one constraint of each kind, and one valid row of each table is in place,
  // so that a repeated id and a missing parent can both be provoked. The % marks table names that
  // each database spells its own way.
  const std::string schema =
      "CREATE TABLE %parent (id TEXT PRIMARY KEY);"
      "CREATE TABLE %child (id TEXT PRIMARY KEY, parent TEXT REFERENCES %parent (id), "
      "name TEXT NOT NULL, n INTEGER CHECK (n > 0));"
      "INSERT INTO %parent VALUES ('p');"
      "INSERT INTO %child VALUES ('c', 'p', 'x', 1);";
  struct Case {
    const char* statement;
    const char* sqlite;    // code and text after the context
    const char* postgres;  // code and the start of the text after the context
  };
  // Each statement breaks a single constraint and satisfies the others. The last one, for example,
  // has a new id, an existing parent and a name, so only n = 0 can be refused.
  const Case cases[] = {
      {"INSERT INTO %child VALUES ('c', 'p', 'y', 2)",
       "correlations_invalid_argument invalid argument: ctx insert: UNIQUE constraint failed: "
       "%child.id",
       "correlations_conflict conflict: ctx insert UNIQUE: duplicate key value violates unique "
       "constraint"},
      {"INSERT INTO %child VALUES ('d', 'p', NULL, 2)",
       "correlations_invalid_argument invalid argument: ctx insert: NOT NULL constraint failed: "
       "%child.name",
       "correlations_backend backend: ctx insert: null value in column \"name\""},
      {"INSERT INTO %child VALUES ('e', 'nobody', 'y', 2)",
       "correlations_conflict conflict: ctx insert: FOREIGN KEY constraint failed",
       "correlations_conflict conflict: ctx insert FK: insert or update on table"},
      {"INSERT INTO %child VALUES ('f', 'p', 'y', 0)",
       "correlations_invalid_argument invalid argument: ctx insert: CHECK constraint failed: n > 0",
       "correlations_invalid_argument invalid argument: ctx insert CHECK: new row for relation"},
  };
  // Swaps the marked names for real ones: "%child" becomes "fenralens.cls_child" with the schema
  // prefix and "cls_child" with an empty one. The search restarts from the front after each
  // replacement and still ends, because the new name contains no %.
  const auto named = [](std::string text, const std::string& prefix) {
    for (const char* table : {"parent", "child"}) {
      const std::string from = std::string("%") + table;
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from))
        text.replace(at, from.size(), prefix + "cls_" + table);
    }
    return text;
  };
  // The same form as refusal gives, for an error that is returned instead of thrown.
  const auto text_of = [](const LensServiceError& e) { return e.code() + " " + e.what(); };

  // The classifier is called directly with the database's own exception, so a bare connection is
  // enough and the stores' tables stay untouched.
  sqlite::Connection db = sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags);
  db.execute_batch("PRAGMA foreign_keys = ON;");
  db.execute_batch(named(schema, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    try {
      db.execute_batch(named(c.statement, ""));
      // An accepted statement is recorded as a failure without leaving the loop, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const sqlite::SqliteError& e) {
      // SQLite's message is short and fixed, so the whole text is compared, with the table name
      // filled in by the same helper.
      EXPECT_EQ(text_of(sqlite::records::classify_sqlite_error("correlations", e, "ctx insert")),
                named(c.sqlite, ""));
    }
  }
  // Without a server the SQLite half above still counts.
  if (!scratch_) return;
  auto pg = scratch_->connect();
  pg.exec_script(named(schema, "fenralens."));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    try {
      pg.exec(named(c.statement, "fenralens."));
      ADD_FAILURE() << "accepted";
    } catch (const postgres::PgError& e) {
      const std::string text =
          text_of(postgres::records::classify_pg_error("correlations", e, "ctx insert"));
      // rfind with position 0 succeeds only at the very start, so this is a prefix test. The rest
      // of the server's message names generated constraints and is left open.
      EXPECT_EQ(text.rfind(c.postgres, 0), 0u) << text;
      // PostgreSQL puts further detail on lines of its own, so a text without a line break shows
      // that only the primary message was taken.
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
  // A failure the client raised itself keeps its own text and is backend.
  EXPECT_EQ(text_of(postgres::records::classify_pg_error(
                "correlations", postgres::PgError("server closed the connection unexpectedly"),
                "ctx")),
            "correlations_backend backend: ctx: server closed the connection unexpectedly");
}

TEST_F(AgentRecordStores, CeremoniesAreWrittenOnceListedNewestFirstAndMoveOnlyInStatus) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    CeremonyStore& store = *b.ceremonies;
    // The fraction is finer than microseconds, the description is empty and the capabilities are
    // not valid JSON: three values that a store could easily alter on the way through.
    CreationCeremony first = ceremony("c1", 10);
    first.timestamp = at(10, 123'456'789);
    first.new_agent_description = "";
    first.expected_capabilities = "not [json";
    const CeremonyClaim stored = store.record_ceremony(first);
    EXPECT_TRUE(stored.stored);
    // The claim returns the time as stored, cut to microseconds: 123456789 becomes 123456000,
    // where rounding would give 123457000. Both databases must agree on this, or the same ceremony
    // would read differently.
    EXPECT_EQ(stored.ceremony.timestamp, at(10, 123'456'000));
    // Capabilities are plain text to the store; parsing them on write would refuse this value.
    EXPECT_EQ(stored.ceremony.expected_capabilities, std::optional<std::string>("not [json"));
    EXPECT_EQ(stored.ceremony.new_agent_description, std::optional<std::string>(""));
    // The second offer shares the id but differs in time, creator and status, so any overwritten
    // column would show in the comparison below.
    CreationCeremony other = ceremony("c1", 99, "agent-z");
    other.ceremony_status = CeremonyStatus::revoked;
    const CeremonyClaim again = store.record_ceremony(other);
    EXPECT_FALSE(again.stored);
    EXPECT_EQ(write_ceremony(again.ceremony), write_ceremony(stored.ceremony));
    EXPECT_FALSE(store.get_ceremony("c2"));

    // Two required texts are empty and the earlier one is named, which shows that the store
    // applies the same ordered check as ceremony_refusal.
    CreationCeremony no_creator = ceremony("c9", 1);
    no_creator.creator_agent_id.clear();
    no_creator.new_agent_name.clear();
    EXPECT_EQ(refusal([&] { store.record_ceremony(no_creator); }),
              "creation_ceremonies_invalid_argument invalid argument: creator_agent_id required");
    EXPECT_FALSE(store.get_ceremony("c9"));
    // An empty id is a bad argument, whereas an id that is merely unknown, such as c2 above, gives
    // an empty result.
    EXPECT_EQ(refusal([&] { store.get_ceremony(""); }),
              "creation_ceremonies_invalid_argument invalid argument: ceremony_id required");

    // c3 and c2 share a timestamp, and c3 goes in first. The expected order c3, c2 therefore comes
    // from the descending id and not from the order of insertion.
    store.record_ceremony(ceremony("c3", 20, "agent-b"));
    store.record_ceremony(ceremony("c2", 20, "agent-b"));
    const auto ids = [](const std::vector<CreationCeremony>& list) {
      std::string out;
      for (const auto& c : list) out += c.ceremony_id + " ";
      return out;
    };
    EXPECT_EQ(ids(store.list_ceremonies({}, 10)), "c3 c2 c1 ");
    // Both bounds are the same second, which matches only if each is inclusive. With limit 1 the
    // result is c3, so the limit is applied after sorting.
    CeremonyFilter window;
    window.timestamp_after = at(20);
    window.timestamp_before = at(20);
    window.creator_agent_id = "agent-b";
    EXPECT_EQ(ids(store.list_ceremonies(window, 1)), "c3 ");
    EXPECT_EQ(write_ceremonies(store.list_ceremonies(window, 10)).front(), '[');

    // The result says whether the row exists, not whether it changed: repeating the same status
    // still gives true. A completed ceremony may also go back to pending, as no order of statuses
    // is enforced here.
    EXPECT_TRUE(store.update_ceremony_status("c1", CeremonyStatus::completed));
    EXPECT_TRUE(store.update_ceremony_status("c1", CeremonyStatus::completed));
    EXPECT_TRUE(store.update_ceremony_status("c1", CeremonyStatus::pending));
    EXPECT_FALSE(store.update_ceremony_status("nobody", CeremonyStatus::failed));
    // c1 is pending again, just as it was first stored, so comparing the full JSON shows that the
    // three updates left every other member alone.
    CreationCeremony moved = stored.ceremony;
    EXPECT_EQ(write_ceremony(*store.get_ceremony("c1")), write_ceremony(moved));
    // The only ceremony that was completed has moved back, so the filter, which looks at the
    // current status, finds nothing.
    CeremonyFilter completed;
    completed.ceremony_status = CeremonyStatus::completed;
    EXPECT_EQ(ids(store.list_ceremonies(completed, 10)), "");

    // A status outside the five is refused by the table itself.
    EXPECT_ANY_THROW(b.sql("UPDATE " + b.prefix +
                           "creation_ceremonies SET ceremony_status = 'done'"));

    // Eight offers with one id but different times and creators, so a row overwritten or mixed
    // from two writers would differ between the callers.
    std::vector<CreationCeremony> offers;
    for (int i = 0; i < 8; ++i) offers.push_back(ceremony("race", i, "agent-" + std::to_string(i)));
    race_one_id(
        offers, [&](const CreationCeremony& c) { return store.record_ceremony(c); },
        [](const CeremonyClaim& c) { return write_ceremony(c.ceremony); });
    CeremonyFilter race;
    race.new_agent_id = "new-agent";
    EXPECT_EQ(store.list_ceremonies(race, 100).size(), 4u);  // c1, c2, c3 and the one race row
  }
}

TEST_F(AgentRecordStores, DeferralReportsAreWrittenOnceQueuedUntilResolved) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    DeferralStore& store = *b.deferrals;
    // The package has its keys out of order and the time is finer than microseconds. Both
    // databases must give back sorted keys and a time cut to 987654000 nanoseconds.
    DeferralReport first = report("m1", 10);
    first.created_at = at(10, 987'654'321);
    first.package = json::parse(R"({"reason":"unsure","ctx":{"b":1,"a":2}})");
    const DeferralClaim stored = store.record_deferral(first);
    EXPECT_TRUE(stored.stored);
    EXPECT_EQ(stored.report.created_at, at(10, 987'654'000));
    EXPECT_EQ(json::write_compact(*stored.report.package),
              R"({"ctx":{"a":2,"b":1},"reason":"unsure"})");
    DeferralReport other = report("m1", 50);
    other.resolution_notes = "different";
    const DeferralClaim again = store.record_deferral(other);
    EXPECT_FALSE(again.stored);
    // Both reports are wrapped with the same flag, so only their contents are compared. The second
    // offer's notes and later time must not appear.
    EXPECT_EQ(write_deferral_claim({true, again.report}), write_deferral_claim({true, stored.report}));

    // A report naming no task is a conflict; nothing stays.
    EXPECT_EQ(refusal([&] { store.record_deferral(report("m-orphan", 1, "no-such-task")); })
                  .rfind(std::string("deferral_reports_conflict conflict: record_deferral ") +
                             (b.name == "postgres" ? "commit" : "insert"),
                         0),
              0u)
        << refusal([&] { store.record_deferral(report("m-orphan", 1, "no-such-task")); });
    // Here the key is refused at commit, while SQLite refuses it at the insert, so a failing
    // commit has to be classified just like a failing statement.
    if (b.name == "postgres") {
      // Only the server's primary message follows the context: no severity word, no detail
      // line quoting the offending key.
      const std::string text =
          refusal([&] { store.record_deferral(report("m-orphan", 1, "no-such-task")); });
      const std::string head = "deferral_reports_conflict conflict: record_deferral commit FK: ";
      // ASSERT stops the test here, because substr below would throw on a text shorter than the
      // head.
      ASSERT_EQ(text.rfind(head, 0), 0u) << text;
      EXPECT_EQ(text.substr(head.size()).rfind("insert or update on table \"deferral_reports\"", 0),
                0u)
          << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      EXPECT_EQ(text.find("no-such-task"), std::string::npos) << text;
    }
    // The refused report reads back just like an id that was never offered, so the failed write
    // left nothing behind.
    EXPECT_FALSE(store.get_deferral("m-orphan"));
    EXPECT_FALSE(store.get_deferral("never"));
    DeferralReport empty_thought = report("m9", 1);
    empty_thought.thought_id.clear();
    EXPECT_EQ(refusal([&] { store.record_deferral(empty_thought); }),
              "deferral_reports_invalid_argument invalid argument: thought_id required");
    // An empty id is refused, while the unknown id "never" further down simply gives false.
    EXPECT_EQ(refusal([&] { store.resolve_deferral("", at(1), std::nullopt); }),
              "deferral_reports_invalid_argument invalid argument: message_id required");

    // Stored with its resolution already set. It is the newest report of all, so its absence from
    // the active list can only come from resolved_at.
    DeferralReport resolved = report("m0", 30);
    resolved.resolved_at = at(31);
    store.record_deferral(resolved);
    // Equal times again, with m3 recorded first, so the list order m3, m2 comes from the
    // descending message id.
    store.record_deferral(report("m3", 20));
    store.record_deferral(report("m2", 20));
    const auto ids = [](const std::vector<DeferralReport>& list) {
      std::string out;
      for (const auto& d : list) out += d.message_id + " ";
      return out;
    };
    EXPECT_EQ(ids(store.list_active_deferrals({}, 10)), "m3 m2 m1 ");
    DeferralFilter window;
    window.created_after = at(20);
    window.created_before = at(20);
    window.thought_id = "thought-1";
    EXPECT_EQ(ids(store.list_active_deferrals(window, 10)), "m3 m2 ");
    EXPECT_EQ(ids(store.list_active_deferrals(window, 1)), "m3 ");
    // No task-2 exists, yet the filter is accepted: its values are only compared with rows. An
    // empty list is written as [], not as null.
    window.task_id = "task-2";
    EXPECT_EQ(write_deferral_reports(store.list_active_deferrals(window, 10)), "[]");

    EXPECT_FALSE(store.resolve_deferral("never", at(40), "x"));
    EXPECT_TRUE(store.resolve_deferral("m3", at(40), "first"));
    // Resolving again replaces both values. The time moves from 40 to 41, and passing no notes
    // clears "first" instead of keeping it, so a caller who wants to keep notes must pass them
    // again.
    EXPECT_TRUE(store.resolve_deferral("m3", at(41), std::nullopt));
    const DeferralReport m3 = *store.get_deferral("m3");
    EXPECT_EQ(m3.resolved_at, at(41));
    EXPECT_FALSE(m3.resolution_notes);
    EXPECT_EQ(ids(store.list_active_deferrals({}, 10)), "m2 m1 ");

    std::vector<DeferralReport> offers;
    for (int i = 0; i < 8; ++i) {
      DeferralReport d = report("race", i);
      // Each writer leaves its own notes and time, so the shared result can be traced to a single
      // offer. Notes are stored here without resolved_at, so the two are independent on write.
      d.resolution_notes = "writer-" + std::to_string(i);
      offers.push_back(d);
    }
    race_one_id(
        offers, [&](const DeferralReport& d) { return store.record_deferral(d); },
        [](const DeferralClaim& c) { return write_deferral_report(c.report); });
  }
}

// Rows that other programs wrote, past the table's checks where the test lifts them: the text
// forms of a timestamp without a zone read as UTC, and a row with two faults names the one each
// backend's decoder reaches first (SQLite the first faulty column, PostgreSQL the status).
TEST_F(AgentRecordStores, RowsWrittenByOtherProgramsDecodeOrFailInTheBackendsOrder) {
  // Ends in VALUES, so each script only adds its row. The optional columns are left out and stay
  // null.
  const std::string columns =
      "(ceremony_id, timestamp, creator_agent_id, creator_human_id, wise_authority_id, "
      "new_agent_id, new_agent_name, new_agent_purpose, creation_justification, "
      "ethical_considerations, ceremony_status) VALUES ";
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    const bool pg = b.name == "postgres";
    const std::string table = b.prefix + "creation_ceremonies ";
    const std::string insert = "INSERT INTO " + table + columns;
    // This form has a space for the T and no zone. Reading it in local time would shift the hour,
    // and the check below expects 12:00 UTC from both stores.
    b.sql(insert + "('plain', '2024-06-01 12:00:00', 'a', 'h', 'w', 'n', 'N', 'p', 'j', 'e', "
                   "'failed')");
    b.sql("INSERT INTO " + b.prefix +
          "deferral_reports (message_id, task_id, thought_id, created_at) VALUES "
          "('m-text', 'task-1', 'thought-1', '2025-01-01 10:00:00.123')");
    if (pg) {
      // The status check and the NOT NULL are dropped so that both faulty rows can go in. The
      // change stays within this test's scratch database.
      b.sql("ALTER TABLE fenralens.creation_ceremonies DROP CONSTRAINT "
            "creation_ceremonies_ceremony_status_check;"
            "ALTER TABLE fenralens.creation_ceremonies ALTER COLUMN creator_human_id DROP NOT "
            "NULL;");
      b.sql(insert + "('archived', '2024-06-01T12:00:00Z', 'a', 'h', 'w', 'n', 'N', 'p', 'j', "
                     "'e', 'archived')");
      b.sql(insert + "('two-faults', '2024-06-01T12:00:00Z', 'a', NULL, 'w', 'n', 'N', 'p', "
                     "'j', 'e', 'archived')");
    } else {
      b.sql("PRAGMA ignore_check_constraints = ON;" + insert +
            "('archived', '2024-06-01T12:00:00Z', 'a', 'h', 'w', 'n', 'N', 'p', 'j', 'e', "
            "'archived');" + insert +
            "('two-faults', '2024-06-01T12:00:00Z', 'a', X'00', 'w', 'n', 'N', 'p', 'j', 'e', "
            "'archived'); PRAGMA ignore_check_constraints = OFF;");
    }
    const auto plain = b.ceremonies->get_ceremony("plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(base::format_rfc3339(plain->timestamp), "2024-06-01T12:00:00Z");
    EXPECT_EQ(write_deferral_report(*b.deferrals->get_deferral("m-text")),
              R"({"message_id":"m-text","task_id":"task-1","thought_id":"thought-1",)"
              R"("created_at":"2025-01-01T10:00:00.123Z"})");
    // A stored row that cannot be decoded is a backend error, since the caller's argument was in
    // order. The text names the column and the word it found there.
    const std::string unknown =
        "creation_ceremonies_backend backend: decode ceremony_status: unknown vocabulary "
        "`archived`";
    EXPECT_EQ(refusal([&] { b.ceremonies->get_ceremony("archived"); }), unknown);
    // The filter matches "plain" and "archived". One unreadable row fails the whole list, so a
    // caller gets an error and not a list that is silently short.
    CeremonyFilter witnessed;  // leaves the row of two faults out
    witnessed.creator_human_id = "h";
    EXPECT_EQ(refusal([&] { b.ceremonies->list_ceremonies(witnessed, 10); }), unknown);
    const std::string two = refusal([&] { b.ceremonies->get_ceremony("two-faults"); });
    if (pg) {
      EXPECT_EQ(two, unknown);
    } else {
      EXPECT_EQ(two, "creation_ceremonies_backend backend: decode creator_human_id: invalid "
                     "column type BLOB, expected TEXT");
    }
  }
}

// A row the table's own constraints refuse is an invalid argument that stores nothing, its text
// the failing step and the database's first line (no detail quoting the row).
TEST_F(AgentRecordStores, ARowTheTableRefusesIsAnInvalidArgument) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    const bool pg = b.name == "postgres";
    // The stores' inserts do not name this column, so it is null in each new row and the
    // constraint refuses it. SQLite does not accept an added NOT NULL column without a default,
    // hence the CHECK there. PostgreSQL accepts one only while the table is empty, so this must
    // come before any insert.
    b.sql("ALTER TABLE " + b.prefix + "creation_ceremonies ADD COLUMN witness_seal TEXT " +
          (pg ? "NOT NULL" : "CHECK (witness_seal IS NOT NULL)"));
    const std::string text = refusal([&] { b.ceremonies->record_ceremony(ceremony("sealed", 0)); });
    const std::string head =
        std::string("creation_ceremonies_invalid_argument invalid argument: ") +
        "record_ceremony insert" + (pg ? " NOT NULL: null value in column \"witness_seal\"" : ": CHECK constraint failed");
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // "Ada" is the new agent's name in the offered ceremony; PostgreSQL's detail line would list
    // the failing row's values, this one among them.
    EXPECT_EQ(text.find("Ada"), std::string::npos) << text;
    EXPECT_EQ(b.ceremonies->list_ceremonies({}, 10).size(), 0u);

    // Deferral reports: the shared classification, which holds a missing value on PostgreSQL
    // for a backend failure.
    b.sql("ALTER TABLE " + b.prefix + "deferral_reports ADD COLUMN witness_seal TEXT " +
          (pg ? "NOT NULL" : "CHECK (witness_seal IS NOT NULL)"));
    // The same missing value gets a different code here than for ceremonies on PostgreSQL: backend
    // instead of invalid argument. Callers that branch on the code must treat the two stores
    // separately.
    const std::string deferral = refusal([&] { b.deferrals->record_deferral(report("m", 0)); });
    EXPECT_EQ(deferral.rfind(pg ? "deferral_reports_backend backend: record_deferral insert: null "
                                  "value in column \"witness_seal\""
                                : "deferral_reports_invalid_argument invalid argument: "
                                  "record_deferral insert: CHECK constraint failed",
                             0),
              0u)
        << deferral;
    // Whichever code is reported, the refused report must not be found afterwards.
    EXPECT_FALSE(b.deferrals->get_deferral("m"));
  }
}

}  // namespace
}  // namespace fenra::store::agent_records
