/*
 * Exercises the two trace reads, the paged listing and the single-trace lookup, against a SQLite
 * store obtained anew in each test's set-up. Rows go in through the real insert on the store's
 * writer task, and the JSON text the reads return is parsed again, so the checks cover the
 * statement, the folding of rows into summaries and the output together. The tests go from page
 * requests and cursors to caller scope, filters and the labels on backend errors. Raw SQL is used
 * only where a state is needed that the insert is not asked to produce, such as a bad column value
 * or a dropped table.
 */
#include "store/sqlite/trace_reads.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "keys_test_rows.hpp"
#include "store/read_query/read_error.hpp"
#include "store/sqlite/trace_insert.hpp"

namespace fenra::persist::store::sqlite {
namespace {

using read_query::CallerScope;
using read_query::ReadError;
using read_query::TraceCursor;
using read_query::TraceFilter;

// A member the test expects the JSON object to have.
const base::json::Value& member(const base::json::Value& object, std::string_view key) {
  const base::json::Value* found = object.find(key);
  // Throwing ends the test as a failure with the key named, where a plain expectation would carry
  // on and dereference null.
  if (found == nullptr) throw std::runtime_error("missing member " + std::string(key));
  return *found;
}

// Holds the store under test. GoogleTest builds a new fixture object for each test, so no test can
// reach another's `backend_` through this member.
class TraceReadsTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = key_test::memory_store(); }

  // One ThoughtStart row of `trace_id` at `ts`.
  void add(const std::string& trace_id, const std::string& ts,
           const std::string& scope = "federation",
           const std::optional<std::string>& agent_name = std::nullopt,
           const std::optional<std::string>& target = std::nullopt,
           const std::map<std::string, base::json::Value>& payload = {}) {
    // Static, so the count runs on across calls and tests. Two rows of one trace therefore get
    // different thought ids, such as th-t1-1 and th-t1-2, and stay distinct events although
    // everything else may be equal.
    static int thought = 0;
    records::TraceEventRow row;
    row.trace_id = trace_id;
    row.thought_id = "th-" + trace_id + "-" + std::to_string(++thought);
    row.event_type = records::ReasoningEventType::ThoughtStart;
    row.ts = base::parse_rfc3339(ts);
    row.agent_id_hash = "agent";
    row.agent_name = agent_name;
    row.signature = "s";
    row.signing_key_id = "k";
    row.schema_version = "2.7.0";
    row.cohort_scope = scope;
    row.cohort_target_id = target;
    row.payload = payload;
    // The insert takes a batch, so the row is wrapped in a vector of one. It runs as a writer task
    // because that is where the store hands out its connection.
    backend_->run_writer_task([&](Connection& db) { insert_trace_events(db, std::vector{row}); });
  }

  // The page's trace ids and its next cursor, read back from the JSON the read returns.
  std::pair<std::vector<std::string>, base::json::Value> page(
      const std::optional<TraceCursor>& cursor, std::uint64_t limit,
      const CallerScope& scope = CallerScope::unauthenticated(), const TraceFilter& filter = {}) {
    // The parsed document is local to this call, which is why the ids and the cursor are returned
    // by value. The cursor stays a JSON value so that a test can tell null from an object.
    const base::json::Value json =
        base::json::parse(list_trace_summaries(*backend_, filter, cursor, limit, scope));
    std::vector<std::string> ids;
    for (const base::json::Value& item : member(json, "items").as_array()) {
      ids.push_back(member(item, "trace_id").as_string());
    }
    return {ids, member(json, "next_cursor")};
  }

  void exec(const std::string& sql) { key_test::exec(*backend_, sql); }

  std::shared_ptr<SqliteBackend> backend_;
};

// A request with two faults must report the limit, so the 10001 case also carries a bad cursor.
// The version comparison is exact: V1 and the empty string are both refused, and the refused text
// is quoted back as it came.
TEST_F(TraceReadsTest, PageRequestsAreCheckedLimitFirst) {
  const TraceCursor upper{"V1", base::Instant{}, "t"};
  const TraceCursor empty{"", base::Instant{}, "t"};
  // A case without a `kind` must be accepted. The two such cases sit on the ends of the range, 1
  // and 10000, next to the refused 0 and 10001.
  const struct {
    const char* name;
    std::uint64_t limit;
    std::optional<TraceCursor> cursor;
    std::optional<ReadError::Kind> kind;
    const char* text;
  } cases[] = {
      {"limit 0", 0, std::nullopt, ReadError::Kind::kInvalidArgument,
       "limit must be in 1..=10000, got 0"},
      {"limit 10001 with a bad cursor too", 10001, upper, ReadError::Kind::kInvalidArgument,
       "limit must be in 1..=10000, got 10001"},
      {"upper-case version", 5, upper, ReadError::Kind::kInvalidCursor,
       "cursor version V1 not supported (expected v1)"},
      {"empty version", 5, empty, ReadError::Kind::kInvalidCursor,
       "cursor version  not supported (expected v1)"},
      {"limit 1", 1, std::nullopt, std::nullopt, ""},
      {"limit 10000", 10000, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      list_trace_summaries(*backend_, {}, c.cursor, c.limit, CallerScope::unauthenticated());
      // Reached only when the read did not throw, so it fails exactly for the cases that name an
      // error kind.
      EXPECT_FALSE(c.kind) << "accepted";
    } catch (const ReadError& error) {
      // An assertion rather than an expectation, because the next line dereferences `kind`.
      ASSERT_TRUE(c.kind) << error.what();
      EXPECT_EQ(error.kind(), *c.kind);
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

TEST_F(TraceReadsTest, PagesRunNewestFirstAndAFullPageCarriesACursor) {
  add("a", "2025-01-01T00:00:00Z");
  add("b", "2025-01-01T00:00:05.5Z");
  add("c", "2025-01-01T00:00:05.5Z");  // ties with b: the larger id first

  // Three traces at a limit of 2: the first page is c, b and its cursor names b, the last item
  // shown. The second page starts after b and holds only a, fewer than the limit, so its cursor is
  // null.
  auto [first, cursor] = page(std::nullopt, 2);
  EXPECT_EQ(first, (std::vector<std::string>{"c", "b"}));
  ASSERT_FALSE(cursor.is_null());
  EXPECT_EQ(member(cursor, "version").as_string(), "v1");
  EXPECT_EQ(member(cursor, "last_trace_id").as_string(), "b");
  // The position is the pair of start time and trace id. The time alone would not do, since b and
  // c start at the same instant and only the id tells which of them has been shown.
  const TraceCursor next{"v1", base::parse_rfc3339(member(cursor, "last_started_at").as_string()),
                         "b"};
  auto [second, after] = page(next, 2);
  EXPECT_EQ(second, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(after.is_null()) << "a short page ends the listing";

  // Exactly `limit` items carry a cursor even when nothing follows; that cursor's page is empty.
  auto [all, full] = page(std::nullopt, 3);
  EXPECT_EQ(all.size(), 3u);
  ASSERT_FALSE(full.is_null());
  auto [none, end] =
      page(TraceCursor{"v1", base::parse_rfc3339(member(full, "last_started_at").as_string()),
                       member(full, "last_trace_id").as_string()},
           3);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(end.is_null());
}

// Scope is applied to rows before they are folded into traces. A trace can thus look different to
// two callers, and it vanishes for one who may see none of its rows.
TEST_F(TraceReadsTest, ReadsSeeOnlyTheCallersRows) {
  // t1 has one row the anonymous caller cannot see: its summary is folded from the others.
  add("t1", "2025-01-01T00:00:00Z", "family", "hidden", "fam-1");
  add("t1", "2025-01-01T00:00:10Z", "federation", "visible");
  add("t2", "2025-01-01T00:00:20Z", "family", "hidden", "fam-1");

  // The limit of 10 is well above the number of traces, so t2 is absent because of its scope and
  // not because the page was full.
  auto [ids, cursor] = page(std::nullopt, 10);
  EXPECT_EQ(ids, std::vector<std::string>{"t1"});

  const std::optional<std::string> t1 =
      get_trace_summary(*backend_, "t1", CallerScope::unauthenticated());
  ASSERT_TRUE(t1);
  const base::json::Value summary = base::json::parse(*t1);
  EXPECT_EQ(member(summary, "agent_name").as_string(), "visible");
  // The hidden row is ten seconds earlier. A start of 00:00:00 here would mean that a row outside
  // the caller's scope had leaked into the summary.
  EXPECT_EQ(member(summary, "started_at").as_string(), "2025-01-01T00:00:10Z");
  // A trace with no visible row gives the same empty result as an id that does not exist, so the
  // answer does not reveal that t2 is there.
  EXPECT_FALSE(get_trace_summary(*backend_, "t2", CallerScope::unauthenticated()))
      << "no visible row";
  EXPECT_FALSE(get_trace_summary(*backend_, "nope", CallerScope::unauthenticated()));

  CallerScope::Authenticated caller;
  caller.occurrence_key_id = "k-1";
  // Matches the target given to the family rows above, which is what opens them to this caller.
  caller.family_key_ids = {"fam-1"};
  const CallerScope family = CallerScope::of(caller);
  auto [seen, more] = page(std::nullopt, 10, family);
  // Each trace is placed by its earliest visible row: t2 at 20 seconds comes before t1, which now
  // starts at 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"t2", "t1"}));
  const base::json::Value whole = base::json::parse(*get_trace_summary(*backend_, "t1", family));
  EXPECT_EQ(member(whole, "started_at").as_string(), "2025-01-01T00:00:00Z");
  // "hidden" sorts before "visible", so the minimum changes once the family row counts.
  EXPECT_EQ(member(whole, "agent_name").as_string(), "hidden") << "MIN over every visible row";
}

// Only t1 has the payload members and the name "ann", so a filter or column that was not passed on
// would show up as an extra trace or a missing value.
TEST_F(TraceReadsTest, FilterAndSummaryColumnsComeThroughTheStatement) {
  add("t1", "2025-01-01T00:00:00Z", "federation", "ann", std::nullopt,
      {{"thought_type", base::json::parse(R"("standard")")},
       {"thought_depth", base::json::parse("2")}});
  add("t2", "2025-01-02T00:00:00Z", "federation", "bob");

  TraceFilter by_name;
  by_name.agent_name = "ann";
  EXPECT_EQ(page(std::nullopt, 10, CallerScope::unauthenticated(), by_name).first,
            std::vector<std::string>{"t1"});
  TraceFilter inverted;
  // The window's first instant is later than its second. No row can match, and the read must
  // answer with an empty page instead of an error.
  inverted.time_window = read_query::TimeWindow{base::parse_rfc3339("2025-01-03T00:00:00Z"),
                                                base::parse_rfc3339("2025-01-01T00:00:00Z")};
  EXPECT_TRUE(page(std::nullopt, 10, CallerScope::unauthenticated(), inverted).first.empty());

  const base::json::Value summary =
      base::json::parse(*get_trace_summary(*backend_, "t1", CallerScope::unauthenticated()));
  EXPECT_EQ(member(summary, "thought_type").as_string(), "standard");
  // Compares the number's text, so 2 must come back as written and not as 2.0.
  EXPECT_EQ(member(summary, "thought_depth").as_number().text, "2");
}

// The label before the colon tells which read failed and at which step. The order matters: the bad
// value needs the table in place, so dropping the table comes last.
TEST_F(TraceReadsTest, StatementFailuresCarryTheirStepLabel) {
  add("t1", "2025-01-01T00:00:00Z");
  // Written by SQL because the failure wanted is one of decoding: the statement prepares and runs,
  // and only reading the column finds a level it does not know.
  exec("UPDATE trace_events SET trace_level = 'bogus'");
  // Gives the error text, or "no error" when nothing was thrown, which then fails the prefix
  // checks below. An exception of another type is not caught and fails the test.
  const auto backend_text = [](auto&& read) -> std::string {
    try {
      read();
    } catch (const ReadError& error) {
      EXPECT_EQ(error.kind(), ReadError::Kind::kBackend);
      return error.what();
    }
    return "no error";
  };
  const std::string row_error = backend_text([&] { page(std::nullopt, 10); });
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with the label.
  EXPECT_EQ(row_error.rfind("list_trace_summaries row: ", 0), 0u) << row_error;
  EXPECT_NE(row_error.find("unknown trace_level: bogus"), std::string::npos) << row_error;
  const std::string one =
      backend_text([&] { get_trace_summary(*backend_, "t1", CallerScope::unauthenticated()); });
  EXPECT_EQ(one.rfind("get_trace_summary query: ", 0), 0u) << one;

  exec("DROP TABLE trace_events");
  const std::string prepare = backend_text([&] { page(std::nullopt, 10); });
  EXPECT_EQ(prepare.rfind("list_trace_summaries prepare: no such table", 0), 0u) << prepare;
  const std::string prepare_one =
      backend_text([&] { get_trace_summary(*backend_, "t1", CallerScope::unauthenticated()); });
  EXPECT_EQ(prepare_one.rfind("get_trace_summary prepare: no such table", 0), 0u) << prepare_one;
}

}  // namespace
}  // namespace fenra::persist::store::sqlite
