// Service correlations: the record's JSON form and write check, the query statement as each
// dialect receives it, and one case table run on a SQLite store and on a PostgreSQL database of
// its own (the server scripts/with-postgres starts), with the same texts from both.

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
#include "fenra/store/common/lens/correlation_rows.hpp"
#include "fenra/store/correlations.hpp"
#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/agent_record_stores.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/agent_record_stores.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::correlations {
namespace {

namespace json = base::json;
using lens::LensServiceError;

// Takes the fraction separately in nanoseconds, so at(1, 500'000'000) is 00:00:01.5. Tests compare
// these exact values with what the codec or a store gives back.
base::Instant at(int second, std::uint32_t nanos = 0) {
  return base::Instant{1'777'593'600 + second, nanos};  // 2026-05-01T00:00:00Z onward
}

// The seven keys a record can't be read without. Tests edit this text by position: index 1 is just
// after the opening brace, where extra keys with a trailing comma go in, and agent_occurrence_id
// stands last so that it can be cut out together with its leading comma.
constexpr const char* kRequired =
    R"({"correlation_id":"c1","service_type":"llm","handler_name":"h","action_type":"speak",)"
    R"("created_at":"2026-05-01T00:00:00Z","updated_at":"2026-05-01T00:00:00Z",)"
    R"("agent_occurrence_id":"occ"})";

// A record that passes the write check, with its optional fields unset. created_at is the same for
// all of them while updated_at varies, because updated_at is the first sort key of the query.
Correlation correlation(std::string id, int updated_second, std::string occurrence = "occ") {
  Correlation c;
  c.correlation_id = std::move(id);
  c.service_type = "llm";
  c.handler_name = "handler";
  c.action_type = "speak";
  c.created_at = at(0);
  c.updated_at = at(updated_second);
  c.agent_occurrence_id = std::move(occurrence);
  return c;
}

TEST(CorrelationJson, APageWritesItsItemsFirstAndItsCursorOnlyWhenItHasOne) {
  CorrelationListPage page;
  // The page has a cursor but no items, which shows that the items array is written even when
  // empty.
  page.next_cursor = CorrelationCursor{"v1", at(1, 500'000'000), "c9"};
  // The half second is expected as three digits, .500Z, not as .5 or as nine digits.
  const std::string cursor =
      R"("next_cursor":{"version":"v1","last_ts":"2026-05-01T00:00:01.500Z","last_id":"c9"})";
  EXPECT_EQ(write_correlation_list_page(page), R"({"items":[],)" + cursor + "}");
  page.items = {correlation("c1", 2), correlation("c2", 1)};
  const std::string written = write_correlation_list_page(page);
  // Items must appear in page order and in exactly the form the single-record writer gives them,
  // so the two writers can't drift apart.
  EXPECT_EQ(written, R"({"items":[)" + codecs::write_correlation(page.items[0]) + "," +
                         codecs::write_correlation(page.items[1]) + "]," + cursor + "}");
  page.next_cursor.reset();
  // The expected text is the previous one cut before the comma of next_cursor and closed again: a
  // page without a cursor drops the key instead of writing null.
  EXPECT_EQ(write_correlation_list_page(page),
            written.substr(0, written.find(",\"next_cursor\"")) + "}");
}

TEST(CorrelationJson, RequiredKeysDecodeWithDefaultsAndEncodeBackToTenKeys) {
  const Correlation c = codecs::read_correlation(kRequired);
  // kRequired has no status, type or retention key, so these three values come from the defaults.
  EXPECT_EQ(c.status, CorrelationStatus::Pending);
  EXPECT_EQ(c.correlation_type, CorrelationType::ServiceInteraction);
  EXPECT_EQ(c.retention_policy, CorrelationRetention::Raw);
  EXPECT_FALSE(c.request_data || c.response_data || c.timestamp || c.metric_name ||
               c.metric_value || c.log_level || c.trace_id || c.span_id || c.parent_span_id ||
               c.tags);
  // Ten keys come out of the seven read: the three defaulted ones are written explicitly, while
  // unset optionals leave no key behind.
  EXPECT_EQ(codecs::write_correlation(c),
            R"({"correlation_id":"c1","service_type":"llm","handler_name":"h",)"
            R"("action_type":"speak","status":"pending","created_at":"2026-05-01T00:00:00Z",)"
            R"("updated_at":"2026-05-01T00:00:00Z","correlation_type":"service_interaction",)"
            R"("retention_policy":"raw","agent_occurrence_id":"occ"})");
}

TEST(CorrelationJson, NullsOffsetsAndRefusals) {
  std::string with_null = kRequired;
  with_null.insert(1, R"("request_data":null,"created_at":"2026-05-01T02:00:00.5+02:00",)");
  // created_at is now given twice: a duplicate key fails.
  EXPECT_THROW(codecs::read_correlation(with_null), json::ParseError);

  std::string text = kRequired;
  // find returns the first match, which is created_at, so updated_at keeps its value. The 20
  // characters replaced are the length of the old timestamp.
  text.replace(text.find("2026-05-01T00:00:00Z"), 20, "2026-05-01T02:00:00.5+02:00");
  text.insert(1, R"("request_data":null,)");
  const Correlation c = codecs::read_correlation(text);
  EXPECT_FALSE(c.request_data);
  // 02:00:00.5 at offset +02:00 is 00:00:00.5 in UTC, hence at(0) plus half a second.
  EXPECT_EQ(c.created_at, at(0, 500'000'000));
  const std::string back = codecs::write_correlation(c);
  // A null reads as an absent value, and an absent value isn't written, so the key disappears on
  // the way back.
  EXPECT_EQ(back.find("request_data"), std::string::npos);
  EXPECT_NE(back.find(R"("created_at":"2026-05-01T00:00:00.500Z")"), std::string::npos) << back;

  // Enum texts are matched exactly: a capital letter, an unknown word or a leading space is
  // refused. A number given as a string isn't converted either.
  for (const char* bad : {R"("status":"Pending",)", R"("correlation_type":"span",)",
                          R"("retention_policy":" raw",)", R"("metric_value":"1",)"}) {
    SCOPED_TRACE(bad);
    // Starts again from the valid text, so that a refusal can have just the one cause under test.
    std::string refused = kRequired;
    refused.insert(1, bad);
    EXPECT_THROW(codecs::read_correlation(refused), json::ParseError);
  }
  std::string missing = kRequired;
  // The 28 characters are the whole member with its leading comma; the rest stays valid JSON, so
  // the parse error must come from the missing key and not from broken syntax.
  missing.replace(missing.find(R"(,"agent_occurrence_id":"occ")"), 28, "");
  EXPECT_THROW(codecs::read_correlation(missing), json::ParseError);
}

TEST(CorrelationJson, WriteCheckNamesTheFirstEmptyText) {
  struct Case {
    // Applied to a record that would pass, so the refusal comes from what the change cleared.
    std::function<void(Correlation&)> change;
    std::optional<std::string> refusal;
  };
  // Two cases clear two fields at once to fix the order of the checks: correlation_id is named
  // before agent_occurrence_id, and service_type before handler_name. The last case shows that a
  // single space counts as text, since nothing is trimmed.
  const Case cases[] = {
      {[](Correlation&) {}, std::nullopt},
      {[](Correlation& c) { c.correlation_id.clear(); c.agent_occurrence_id.clear(); },
       "correlation_id required"},
      {[](Correlation& c) { c.service_type.clear(); c.handler_name.clear(); },
       "service_type required"},
      {[](Correlation& c) { c.handler_name.clear(); }, "handler_name required"},
      {[](Correlation& c) { c.action_type.clear(); }, "action_type required"},
      {[](Correlation& c) { c.agent_occurrence_id.clear(); }, "agent_occurrence_id required"},
      {[](Correlation& c) { c.service_type = " "; }, std::nullopt},
  };
  for (const Case& k : cases) {
    Correlation c = correlation("c", 1);
    k.change(c);
    EXPECT_EQ(records::correlation_write_refusal(c), k.refusal);
  }
}

TEST(CorrelationSql, ConditionsAreNumberedInFieldOrderThenCursorThenLimit) {
  // Sets ten conditions, so that the numbering is checked over the full length of the statement.
  CorrelationFilter all;
  all.service_type = "s";
  all.correlation_type = CorrelationType::Metric;
  all.trace_id = "t";
  all.metric_name = "m";
  all.agent_occurrence_id = "o";
  all.retention_policy = CorrelationRetention::Summary;
  all.timestamp_after = at(1);
  all.timestamp_before = at(2);
  all.updated_after = at(3);
  all.updated_before = at(4);
  const CorrelationCursor cursor{"v1", at(5), "c9"};
  std::string sqlite_text;
  // The text goes to the last argument and the bound values come back in the result; the two must
  // agree in order.
  const auto sqlite = detail::render_correlation_query(all, cursor, 7, detail::Dialect::kSqlite,
                                                       sqlite_text);
  // Ten filter conditions take ?1 to ?10, the cursor's pair ?11 and ?12, the limit ?13. The row
  // comparison is strict and matches the descending sort on the same two columns, so a page starts
  // right after the cursor's row and doesn't repeat it.
  EXPECT_EQ(sqlite_text,
            "SELECT " + std::string(detail::kColumns) +
                " FROM fenralens_service_correlations WHERE service_type = ?1 AND "
                "correlation_type = ?2 AND trace_id = ?3 AND metric_name = ?4 AND "
                "agent_occurrence_id = ?5 AND retention_policy = ?6 AND timestamp >= ?7 AND "
                "timestamp <= ?8 AND updated_at >= ?9 AND updated_at <= ?10 AND (updated_at, "
                "correlation_id) < (?11, ?12) ORDER BY updated_at DESC, correlation_id DESC "
                "LIMIT ?13");
  // Fatal on purpose: the checks below index up to 12 and would read past the end of a shorter
  // list.
  ASSERT_EQ(sqlite.params.size(), 13u);
  // Indexes count from 0 while placeholders count from 1, so params[1] belongs to ?2, the
  // correlation type.
  EXPECT_EQ(sqlite.params[1].text, "metric");
  EXPECT_EQ(sqlite.params[5].text, "summary");
  // Bound with six fraction digits even for a whole second. Texts of one fixed width sort in time
  // order, which matters where a comparison works on text.
  EXPECT_EQ(sqlite.params[6].text, "2026-05-01T00:00:01.000000Z");
  EXPECT_EQ(sqlite.params[12].number, 7);

  std::string pg_text;
  // The fields are set in the opposite order to the one expected below, which shows that the
  // statement follows the filter's own order and not that of the assignments.
  CorrelationFilter two;
  two.timestamp_after = at(1);
  two.agent_occurrence_id = "o";
  // Unset fields use up no number: with two conditions and no cursor the limit is $3. PostgreSQL
  // also needs the quoted column name and the cast of the text parameter.
  detail::render_correlation_query(two, std::nullopt, 3, detail::Dialect::kPostgres, pg_text);
  EXPECT_NE(pg_text.find(" FROM fenralens.service_correlations WHERE agent_occurrence_id = $1 "
                         "AND \"timestamp\" >= $2::timestamptz ORDER BY updated_at DESC, "
                         "correlation_id DESC LIMIT $3"),
            std::string::npos)
      << pg_text;
  // With no condition the WHERE keyword stays and gets a condition that holds for any row, TRUE
  // here and 1=1 on SQLite.
  detail::render_correlation_query({}, std::nullopt, 3, detail::Dialect::kPostgres, pg_text);
  EXPECT_NE(pg_text.find(" WHERE TRUE ORDER BY"), std::string::npos) << pg_text;
  detail::render_correlation_query({}, std::nullopt, 3, detail::Dialect::kSqlite, pg_text);
  EXPECT_NE(pg_text.find(" WHERE 1=1 ORDER BY"), std::string::npos) << pg_text;
}

// ---- both stores ----

struct Backend {
  // Labels failures through SCOPED_TRACE and also selects the expectation where the two stores
  // differ.
  std::string name;
  std::unique_ptr<CorrelationStore> store;
  std::function<void(const std::string&)> sql;  // a statement of the test, straight to the table
};

// Builds fresh stores for a test, and the tests loop over backends_. SQLite is always in the list;
// PostgreSQL joins it when a server URL is set, so a local run without a server still passes on
// SQLite alone.
class CorrelationStores : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::Capture quiet;  // both runners log every migration they apply
    // A ":memory:" database belongs to the connection that opened it. The connection that ran the
    // migrations must therefore be the one used later.
    sqlite::Connection db = sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags);
    sqlite::run_sqlite_migrations(db);
    // The migrated connection moves into the Writer and the read pool stays empty: a second
    // in-memory connection would see a database without tables.
    sqlite_ = std::make_shared<sqlite::SqliteBackend>(
        std::make_shared<sqlite::Writer>(std::move(db)),
        std::make_shared<sqlite::ReadPool>(std::vector<sqlite::Connection>{}));
    // The lambda captures the fixture, so it must not outlive it. It goes around the store, which
    // lets a test plant rows that record_correlation would not write.
    backends_.push_back({"sqlite", sqlite::make_correlation_store(sqlite_),
                         [this](const std::string& text) {
                           sqlite_->run_writer_task(
                               [&](sqlite::Connection& c) { c.execute_batch(text); });
                         }});
    if (!postgres::test::server_url().empty()) {
      // The scratch database comes first because its URL is what the backend opens; the migrations
      // must then run before the store is used.
      scratch_.emplace("fenra_correlations");
      postgres_ = postgres::PostgresBackend::open(scratch_->url(), 2);
      postgres::run_migrations(*postgres_);
      backends_.push_back({"postgres", postgres::make_correlation_store(postgres_),
                           [this](const std::string& text) {
                             scratch_->connect().exec_script(text);
                           }});
    } else if (std::getenv("CI")) {
      // Without this a CI run lacking the server would pass having tested SQLite only.
      FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    }
  }
  void TearDown() override {
    // The stores were made from postgres_ and may share it, so they go first; otherwise the reset
    // below might not release the last reference.
    backends_.clear();
    postgres_.reset();  // its connections close before the database goes
    scratch_.reset();
  }

  // Turns a refusal into one comparable text, the code, a space and the message. An exception of
  // another type passes through and fails the test; a call that succeeds gives "no refusal".
  template <typename F>
  static std::string refusal(F&& fn) {
    try {
      fn();
    } catch (const LensServiceError& error) {
      return error.code() + " " + error.what();
    }
    return "no refusal";
  }

  // Members are destroyed in reverse order, so the declaration order also releases the stores
  // first, then the PostgreSQL backend, then its database.
  std::shared_ptr<sqlite::SqliteBackend> sqlite_;
  std::optional<postgres::test::ScratchDatabase> scratch_;
  std::shared_ptr<postgres::PostgresBackend> postgres_;
  std::vector<Backend> backends_;
};

TEST_F(CorrelationStores, RecordOnceThenOnlyTheStatusUpdateChangesTheRow) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    CorrelationStore& store = *b.store;
    Correlation first = correlation("c1", 10);
    // The keys are given out of order; the check further down expects them back as a, b, with the
    // array's order kept.
    first.request_data = json::parse(R"({"b":[1,2],"a":"x"})");
    first.tags = json::parse(R"(["t"])");
    store.record_correlation(first);
    Correlation second = first;
    // Same id, but another status and handler. Recording it must neither throw nor change the
    // stored row.
    second.status = CorrelationStatus::Failed;
    second.handler_name = "other";
    store.record_correlation(second);
    // Comparing the JSON texts covers the fields of the record in one check, including
    // request_data and tags.
    EXPECT_EQ(codecs::write_correlation(*store.get_correlation("c1")), codecs::write_correlation(first));
    EXPECT_FALSE(store.get_correlation("never"));

    // An unknown id gives false, and the next line makes sure that the update didn't create the
    // row.
    EXPECT_FALSE(store.update_correlation_status("never", CorrelationStatus::Active, std::nullopt));
    EXPECT_FALSE(store.get_correlation("never"));

    const base::Instant before = base::Instant::now();
    ASSERT_TRUE(store.update_correlation_status("c1", CorrelationStatus::Completed,
                                                json::parse(R"({"ok":true})")));
    Correlation read = *store.get_correlation("c1");
    EXPECT_EQ(read.status, CorrelationStatus::Completed);
    EXPECT_EQ(json::write_compact(*read.response_data), R"({"ok":true})");
    // Compares whole seconds: stored instants keep microseconds, so a full comparison could find
    // updated_at a few hundred nanoseconds below before.
    EXPECT_GE(read.updated_at.seconds, before.seconds);
    EXPECT_EQ(read.created_at, first.created_at);
    EXPECT_EQ(json::write_compact(*read.request_data), R"({"a":"x","b":[1,2]})");

    // No response keeps the stored one; completed may go back to pending.
    ASSERT_TRUE(store.update_correlation_status("c1", CorrelationStatus::Pending, std::nullopt));
    read = *store.get_correlation("c1");
    EXPECT_EQ(read.status, CorrelationStatus::Pending);
    EXPECT_EQ(json::write_compact(*read.response_data), R"({"ok":true})");
  }
}

TEST_F(CorrelationStores, RefusalsCarryTheSameTextsOnBothStores) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    CorrelationStore& store = *b.store;
    Correlation no_action = correlation("c", 1);
    no_action.action_type.clear();
    // A cursor of a version the stores don't accept, combined below with a bad limit and with a
    // good one.
    const CorrelationCursor v2{"v2", at(1), "c"};
    struct Case {
      std::function<void()> call;
      std::string text;
    };
    // The limit is checked before the cursor: v2 with limit 0 is refused for the limit, while v2
    // with 10000, the highest limit allowed, gets as far as the version.
    const Case cases[] = {
        {[&] { store.record_correlation(no_action); },
         "correlations_invalid_argument invalid argument: action_type required"},
        {[&] { store.update_correlation_status("", CorrelationStatus::Active, std::nullopt); },
         "correlations_invalid_argument invalid argument: correlation_id required"},
        {[&] { store.get_correlation(""); },
         "correlations_invalid_argument invalid argument: correlation_id required"},
        {[&] { store.query_correlations({}, std::nullopt, -1); },
         "correlations_invalid_argument invalid argument: limit must be in [1, 10000], got -1"},
        {[&] { store.query_correlations({}, v2, 0); },
         "correlations_invalid_argument invalid argument: limit must be in [1, 10000], got 0"},
        {[&] { store.query_correlations({}, v2, 10000); },
         "correlations_invalid_argument invalid argument: CorrelationCursor version v2 "
         "unsupported"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.call), c.text);
    // The refused record had the id "c", so this shows that it was turned down before anything was
    // written.
    EXPECT_FALSE(store.get_correlation("c"));
  }
}

TEST_F(CorrelationStores, StoredRowsOutsideTheRecordAreRefusedByColumn) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    const bool pg = b.name == "postgres";
    const std::string table =
        pg ? "fenralens.service_correlations" : "fenralens_service_correlations";
    // Leaves out the timestamps, the status and the occurrence, so the table's defaults fill them.
    // SQLite takes the broken JSON as plain text; the PostgreSQL row gets valid JSON.
    b.sql("INSERT INTO " + table +
          " (correlation_id, service_type, handler_name, action_type, request_data) VALUES "
          "('bad', 's', 'h', 'a', " + (pg ? "'[1]'" : "'{not json'") + ")");
    if (pg) {
      // The column defaults (NOW(), 'default') decode like any row.
      const auto row = b.store->get_correlation("bad");
      ASSERT_TRUE(row);
      EXPECT_EQ(row->agent_occurrence_id, "default");
    } else {
      const std::string text = refusal([&] { b.store->get_correlation("bad"); });
      // rfind with position 0 tests for a prefix. The parser's own wording in between is left
      // open, and the raw text is looked for separately.
      EXPECT_EQ(text.rfind("correlations_backend backend: json decode: ", 0), 0u) << text;
      EXPECT_NE(text.find("(raw={not json)"), std::string::npos) << text;
      // A CURRENT_TIMESTAMP default (no "T") decodes.
      b.sql("UPDATE " + table + " SET request_data = NULL WHERE correlation_id = 'bad'");
      EXPECT_TRUE(b.store->get_correlation("bad"));
    }
    // A status outside the vocabulary is refused by the table itself.
    EXPECT_ANY_THROW(b.sql("UPDATE " + table + " SET status = 'Pending'"));
  }
}

TEST_F(CorrelationStores, MetricValuesKeepEachBackendsPrecision) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    Correlation metric = correlation("m1", 1);
    metric.correlation_type = CorrelationType::Metric;
    metric.metric_name = "latency";
    metric.metric_value = 0.1;
    metric.timestamp = at(5, 123'456'789);
    b.store->record_correlation(metric);
    const Correlation read = *b.store->get_correlation("m1");
    // PostgreSQL gives back the nearest single-precision value widened to double,
    // 0.10000000149011612; SQLite keeps the double 0.1.
    EXPECT_EQ(*read.metric_value, b.name == "postgres" ? 0.10000000149011612 : 0.1);
    // 123'456'789 ns becomes 123'456'000: the rest is cut off, since rounding would have given
    // 123'457'000.
    EXPECT_EQ(*read.timestamp, at(5, 123'456'000));  // microseconds kept
  }
}

TEST_F(CorrelationStores, PagesFollowUpdatedAtThenIdDescendingAndLoseNoRow) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    CorrelationStore& store = *b.store;
    // Two rows share one updated_at; a page boundary falls between them.
    for (const auto& [id, second] :
         std::vector<std::pair<std::string, int>>{{"a", 20}, {"b", 20}, {"c", 10}, {"d", 30}}) {
      Correlation c = correlation(id, second, id == "c" ? "other" : "occ");
      c.timestamp = at(second);
      store.record_correlation(c);
    }
    // Joins the ids in page order, so one string checks both the content and the order.
    const auto ids = [](const CorrelationListPage& page) {
      std::string out;
      for (const Correlation& c : page.items) out += c.correlation_id;
      return out;
    };
    // The full order is d (30), b (20), a (20), c (10): the later updated_at first, then the
    // higher id.
    CorrelationListPage page = store.query_correlations({}, std::nullopt, 2);
    EXPECT_EQ(ids(page), "db");
    ASSERT_TRUE(page.next_cursor);
    EXPECT_EQ(page.next_cursor->last_id, "b");
    EXPECT_EQ(page.next_cursor->last_ts, at(20));
    // Resumes below (20, "b"), which leaves a and c. A cursor on the time alone would either lose
    // a or repeat b.
    page = store.query_correlations({}, page.next_cursor, 2);
    EXPECT_EQ(ids(page), "ac");
    ASSERT_TRUE(page.next_cursor);  // a full last page carries a cursor...
    page = store.query_correlations({}, page.next_cursor, 2);
    EXPECT_EQ(write_correlation_list_page(page), R"({"items":[]})");  // ...to an empty page

    CorrelationFilter occ;
    occ.agent_occurrence_id = "occ";
    // Three rows match. A limit of 3 fills the page and sets a cursor though nothing follows; a
    // limit of 4 leaves it short, and there is none.
    page = store.query_correlations(occ, std::nullopt, 3);
    EXPECT_EQ(ids(page), "dba");
    EXPECT_TRUE(page.next_cursor);
    page = store.query_correlations(occ, std::nullopt, 4);
    EXPECT_EQ(ids(page), "dba");
    EXPECT_FALSE(page.next_cursor);

    CorrelationFilter window;
    window.timestamp_after = at(20);  // inclusive
    window.timestamp_before = at(20);
    // Both bounds equal 20, and the two rows at exactly 20 are returned, so both ends count as
    // inside.
    EXPECT_EQ(ids(store.query_correlations(window, std::nullopt, 10)), "ba");
    CorrelationFilter metric;
    metric.correlation_type = CorrelationType::Metric;
    EXPECT_EQ(ids(store.query_correlations(metric, std::nullopt, 10)), "");
  }
}

TEST_F(CorrelationStores, RacingRecordsOfOneIdLeaveOneUnchangedRow) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    std::vector<Correlation> writers;
    for (int i = 0; i < 8; ++i) {
      Correlation c = correlation("race", 1);
      // The handler name is all that differs between the eight records, so it tells afterwards
      // whose write was kept.
      c.handler_name = "writer-" + std::to_string(i);
      writers.push_back(c);
    }
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes to its own element, so no lock is needed and
    // no reallocation can move the strings.
    std::vector<std::string> failures(writers.size());
    for (std::size_t i = 0; i < writers.size(); ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        failures[i] = refusal([&] { b.store->record_correlation(writers[i]); });
      });
    }
    for (auto& t : threads) t.join();
    // The losers of the race must return normally, just like a repeated record in sequence.
    for (const std::string& f : failures) EXPECT_EQ(f, "no refusal");
    const CorrelationListPage page = b.store->query_correlations({}, std::nullopt, 10);
    ASSERT_EQ(page.items.size(), 1u);
    const std::string winner = page.items[0].handler_name;
    EXPECT_EQ(winner.rfind("writer-", 0), 0u);
    // Records writer 0 once more after the race; whoever won, the stored handler must stay the
    // same.
    b.store->record_correlation(writers[0]);
    EXPECT_EQ(b.store->get_correlation("race")->handler_name, winner);
  }
}

}  // namespace
}  // namespace fenra::store::correlations
