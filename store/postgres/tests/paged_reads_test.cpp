// The task listing, the trace summary row and the event page on PostgreSQL, against the server that
// scripts/with-postgres starts (FENRA_TEST_POSTGRES_URL), each test in a database of its own.

#include "fenra/store/postgres/paged_reads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/trace_detail.hpp"
#include "fenra/store/postgres/trace_insert.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/read_query/read_error.hpp"

namespace fenra::store::postgres {
namespace {

using read_query::CallerScope;
using read_query::ReadError;
using read_query::TaskClass;
using read_query::TaskCursor;
using records::ReasoningEventType;
using records::TraceEventRow;
using Strings = std::vector<std::string>;

// Seconds count from 2025-01-01T00:00:00Z, so at(51) reads "2025-01-01T00:00:51Z" in the JSON the
// tests compare.
base::Instant at(int second) { return base::Instant{1'735'689'600 + second, 0}; }

// A migrated database of its own, dropped at the end (connections included).
class TaskListing : public ::testing::Test {
 protected:
  // The scratch database comes first because the backend opens its URL, and the migrations run
  // before a test stores its rows. The log capture lives until SetUp returns, so it spans the
  // migrations and not the test body.
  void SetUp() override {
    REQUIRE_SERVER();
    scratch_.emplace("fenra_pr");
    backend_ = PostgresBackend::open(scratch_->url(), 2);
    base::log::Capture quiet;
    run_migrations(*backend_);
  }
  void TearDown() override {
    backend_.reset();  // its connections close before the database goes
    scratch_.reset();
  }

  // One event; the trace id defaults to the task's, the thought id to the trace's.
  TraceEventRow event(std::optional<std::string> task, int second, std::string trace = {}) {
    TraceEventRow row;
    row.task_id = task;
    // event("task-a", 1) lands in trace tr-task-a and thought th-tr-task-a, an event without a
    // task in tr-none. Two events of one task therefore share a trace unless the caller names
    // another.
    row.trace_id = trace.empty() ? "tr-" + task.value_or("none") : trace;
    row.thought_id = "th-" + row.trace_id;
    row.event_type = ReasoningEventType::DmaResults;
    row.ts = at(second);
    row.agent_id_hash = "agent";
    row.agent_name = "ada";
    row.trace_level = records::TraceLevel::Generic;
    row.signature = "s";
    row.signing_key_id = "key-1";
    row.signature_verified = true;
    row.schema_version = "2.7.0";
    row.cohort_scope = "federation";
    return row;
  }
  void store(const std::vector<TraceEventRow>& rows) {
    // A failed ASSERT marks the test as failed but returns from this helper only; the test body
    // goes on.
    ASSERT_EQ(insert_trace_events(backend_->pool(), rows).inserted, rows.size());
  }
  // Uses a connection of its own, closed when the statement ends. Tests need it for values that
  // the typed fields of TraceEventRow cannot hold, such as a miscased trace level.
  void sql(const std::string& text) { PgConnection::connect(backend_->dsn()).exec_script(text); }

  base::json::Value list(const TaskFilter& filter = {}, std::optional<TaskCursor> cursor = {},
                         std::uint64_t limit = 100,
                         const CallerScope& scope = CallerScope::unauthenticated()) {
    return base::json::parse(list_tasks(backend_->pool(), scope, filter, cursor, limit));
  }
  static Strings ids(const base::json::Value& page) {
    Strings out;
    for (const auto& item : page.find("items")->as_array()) {
      out.push_back(item.find("task_id")->as_string());
    }
    return out;
  }
  // Rebuilds the cursor from the page's JSON, as a client would, so paging also checks that
  // last_earliest_at survives the trip through RFC 3339 text. The next_cursor key must be present,
  // with null marking the end.
  static std::optional<TaskCursor> cursor_of(const base::json::Value& page) {
    const base::json::Value* c = page.find("next_cursor");
    if (c->is_null()) return std::nullopt;
    return TaskCursor{c->find("version")->as_string(),
                      base::parse_rfc3339(c->find("last_earliest_at")->as_string()),
                      c->find("last_task_id")->as_string()};
  }
  // Only a ReadError is caught; an exception of another type escapes and fails the test.
  ReadError list_error(const TaskFilter& filter, std::optional<TaskCursor> cursor,
                       std::uint64_t limit) {
    try {
      list(filter, cursor, limit);
    } catch (const ReadError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return ReadError::backend("");
  }

  // Members are destroyed in reverse order, so with scratch_ declared first backend_ still goes
  // before the database when TearDown has not run.
  std::optional<test::ScratchDatabase> scratch_;
  std::shared_ptr<PostgresBackend> backend_;
};

// Where a request breaks two rules, the error tells which check ran first: limit 10001 with
// version v2 is reported as a limit error, so the limit is checked before the cursor.
TEST_F(TaskListing, RequestChecksRunInStepOrder) {
  struct Case {
    std::uint64_t limit;
    std::string version;
    ReadError::Kind kind;
    std::string text;
  };
  // The version is compared exactly, with no case folding or trimming. "v1 " keeps its trailing
  // blank in the message, hence the two spaces before "unsupported".
  const std::vector<Case> cases = {
      {0, "v1", ReadError::Kind::kInvalidArgument, "limit must be in [1, 10000], got 0"},
      {10001, "v2", ReadError::Kind::kInvalidArgument, "limit must be in [1, 10000], got 10001"},
      {5, "v2", ReadError::Kind::kInvalidCursor,
       "TaskCursor version v2 unsupported; v0.5.5 ships v1"},
      {5, "V1", ReadError::Kind::kInvalidCursor,
       "TaskCursor version V1 unsupported; v0.5.5 ships v1"},
      {5, "v1 ", ReadError::Kind::kInvalidCursor,
       "TaskCursor version v1  unsupported; v0.5.5 ships v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ReadError e = list_error({}, TaskCursor{c.version, at(0), "t"}, c.limit);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.what(), c.text);
  }
  // The upper bound is inclusive: 10000 passes where 10001 failed above.
  EXPECT_NO_THROW(list({}, std::nullopt, 10000));

  // Without a connection the pool error comes before the cursor's.
  PgPool dead("postgresql://nowhere.invalid/none", 1,
              [](std::string_view) -> PgConnection { throw PgError("refused"); });
  try {
    // The limit is valid and the version is not, so a cursor check made before taking a connection
    // would give kInvalidCursor here.
    list_tasks(dead, CallerScope::unauthenticated(), {}, TaskCursor{"v2", at(0), "t"}, 5);
    ADD_FAILURE() << "no error";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.kind(), ReadError::Kind::kBackend);
    EXPECT_STREQ(e.what(), "pool: refused");
  }
}

// The event without a task is the newest, at second 9, yet it must appear on no page.
TEST_F(TaskListing, KeysetPagesNewestFirstWithTiesByTaskIdDescending) {
  // task-d and task-c start together; task-e is newest.
  store({event("task-a", 1), event("task-b", 2), event("task-c", 3), event("task-d", 3),
         event("task-e", 4), event(std::nullopt, 9)});
  // With limit 2 the walk is task-e (4) and task-d (3), then task-c (3) and task-b (2), then
  // task-a (1). The first cut falls inside the tie at second 3, where a cursor holding the time
  // alone would either lose task-c or repeat task-d. The loop gives up after ten pages, so a
  // cursor that never ends fails the comparison instead of hanging the test.
  std::vector<Strings> pages;
  std::optional<TaskCursor> cursor;
  std::vector<bool> had_cursor;
  do {
    const base::json::Value page = list({}, cursor, 2);
    pages.push_back(ids(page));
    cursor = cursor_of(page);
    had_cursor.push_back(cursor.has_value());
  } while (cursor && pages.size() < 10);
  EXPECT_EQ(pages, (std::vector<Strings>{{"task-e", "task-d"}, {"task-c", "task-b"}, {"task-a"}}));
  // The third page holds one task for a limit of two; a short page means nothing follows, so it
  // carries no cursor.
  EXPECT_EQ(had_cursor, (std::vector<bool>{true, true, false}));

  // A cursor taken between the tied tasks continues with the smaller id.
  EXPECT_EQ(ids(list({}, TaskCursor{"v1", at(3), "task-d"}, 1)), Strings{"task-c"});

  // When the remaining tasks fill the last page exactly, that page still carries a cursor and
  // the next call returns an empty page without one.
  const base::json::Value full_last = list({}, TaskCursor{"v1", at(2), "task-b"}, 1);
  EXPECT_EQ(ids(full_last), Strings{"task-a"});
  // Fatal, because the next call passes this cursor on, and an absent one would ask for the first
  // page again.
  ASSERT_TRUE(cursor_of(full_last));
  const base::json::Value empty = list({}, cursor_of(full_last), 1);
  EXPECT_TRUE(empty.find("items")->as_array().empty());
  EXPECT_TRUE(empty.find("next_cursor")->is_null());
}

TEST_F(TaskListing, FiltersSelectEventsAndClassesFollowTheirPatterns) {
  std::vector<TraceEventRow> rows;
  // The ids get seconds 1 to 8 in list order, so newest-first results come out in reverse:
  // qa-eval-2 (7) precedes qa_wakeup_1 (1).
  int second = 0;
  for (const char* id : {"qa_wakeup_1", "discord_wakeup", "Discord_1", "discord", "qa", "qaX1",
                         "qa-eval-2", "real_user_cli_9"}) {
    rows.push_back(event(id, ++second));
  }
  // This id must stay out of both the other and the real_user_cli results; of the cases below, the
  // agent name filter alone expects it.
  TraceEventRow other_agent = event("real_user_api_3", 20);
  other_agent.agent_name = "bob";
  rows.push_back(other_agent);
  store(rows);

  struct Case {
    const char* name;
    TaskFilter filter;
    Strings tasks;
  };
  auto by_class = [](TaskClass c) {
    TaskFilter f;
    f.task_class = c;
    return f;
  };
  TaskFilter window;
  // The start is included and the end is not: seconds 2 and 3 are in, "discord" at second 4 is
  // out.
  window.time_window = read_query::TimeWindow{at(2), at(4)};
  TaskFilter inverted;
  inverted.time_window = read_query::TimeWindow{at(4), at(2)};
  TaskFilter bob;
  bob.agent_name = "bob";
  // The ids probe the edges of the patterns. qaX1 counts as other, so the underscore after qa is
  // literal and not the one-character wildcard of SQL LIKE. Discord_1 shows that case matters,
  // "discord" and "qa" that the bare word is not enough. A task can answer to two filters:
  // qa_wakeup_1 is listed under both qa_eval and wakeup_ritual.
  const std::vector<Case> cases = {
      {"qa_eval", by_class(TaskClass::kQaEval), {"qa-eval-2", "qa_wakeup_1"}},
      {"wakeup_ritual", by_class(TaskClass::kWakeupRitual), {"discord_wakeup", "qa_wakeup_1"}},
      {"discord", by_class(TaskClass::kDiscord), {"discord_wakeup"}},
      {"other", by_class(TaskClass::kOther), {"qaX1", "qa", "discord", "Discord_1"}},
      {"real_user_cli", by_class(TaskClass::kRealUserCli), {"real_user_cli_9"}},
      {"half-open window", window, {"Discord_1", "discord_wakeup"}},
      {"inverted window", inverted, {}},
      {"agent name", bob, {"real_user_api_3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(list(c.filter)), c.tasks) << c.name;

  // The reported class is the id's own, whatever filter listed it.
  const base::json::Value wakeups = list(by_class(TaskClass::kWakeupRitual));
  const auto& items = wakeups.find("items")->as_array();
  // Both ids fit two patterns, so the class reported shows the precedence: qa_eval over
  // wakeup_ritual for the one, wakeup_ritual over discord for the other.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("task_class")->as_string(), "wakeup_ritual");  // discord_wakeup
  EXPECT_EQ(items[1].find("task_class")->as_string(), "qa_eval");        // qa_wakeup_1
}

// The window decides whether the task is listed and supplies its earliest_at, latest_at and
// initial_observation. The traces and their figures also draw on the task's visible events outside
// the window.
TEST_F(TaskListing, TasksCarryEveryVisibleTraceByDepthThenStart) {
  auto start = [&](std::string trace, int second, std::optional<int> depth,
                   records::TraceLevel level = records::TraceLevel::Generic) {
    TraceEventRow row = event("task-1", second, std::move(trace));
    row.event_type = ReasoningEventType::ThoughtStart;
    row.trace_level = level;
    // An absent depth leaves the key out instead of storing 0, and such a trace sorts after those
    // that have a depth.
    if (depth) row.payload["thought_depth"] = base::json::Value(*depth);
    return row;
  };
  TraceEventRow described = start("deep", 1, 3, records::TraceLevel::Detailed);
  described.payload["task_description"] = base::json::Value("look closer");
  TraceEventRow generic_description = start("shallow", 2, 1);
  generic_description.payload["task_description"] = base::json::Value("ignored");
  // Depth 0 would put this trace first, so a leak into the unauthenticated listing shows at once.
  TraceEventRow hidden = start("family-only", 3, 0);
  hidden.cohort_scope = "family";
  hidden.cohort_target_id = "fam-1";
  // This event and the next carry no depth, so the shallow trace keeps depth 1 from its
  // THOUGHT_START while its span grows to seconds 2 to 51.
  TraceEventRow unverified = event("task-1", 50, "shallow");
  unverified.signature_verified = false;
  unverified.cost_llm_calls = 2;
  TraceEventRow costly = event("task-1", 51, "shallow");
  costly.cost_llm_calls = 5;
  store({described, generic_description, hidden, start("no-depth", 0, std::nullopt),
         start("shallow-later", 4, 1), unverified, costly});

  // Reading the first item is enough, since the stored events all belong to task-1.
  auto traces_of = [](const base::json::Value& page) {
    Strings out;
    for (const auto& t : page.find("items")->as_array()[0].find("traces")->as_array()) {
      out.push_back(t.find("trace_id")->as_string());
    }
    return out;
  };
  // A window that admits one event only still lists every visible trace of the task.
  TaskFilter window;
  // [1, 2) admits just the start of deep. Sorted by depth and then start, the traces are shallow
  // (1, second 2), shallow-later (1, second 4), deep (3, second 1), and no-depth last although it
  // began at second 0.
  window.time_window = read_query::TimeWindow{at(1), at(2)};
  const base::json::Value page = list(window);
  EXPECT_EQ(traces_of(page), (Strings{"shallow", "shallow-later", "deep", "no-depth"}));
  const base::json::Value& task = page.find("items")->as_array()[0];
  EXPECT_EQ(task.find("initial_observation")->as_string(), "look closer");
  EXPECT_EQ(task.find("earliest_at")->as_string(), "2025-01-01T00:00:01Z");
  // Equal to earliest_at because the window holds a single event; the task's visible events really
  // run from second 0 to 51.
  EXPECT_EQ(task.find("latest_at")->as_string(), "2025-01-01T00:00:01Z");

  // The shallow trace: max of per-event costs, not their sum; one unverified event is enough.
  const base::json::Value& shallow = task.find("traces")->as_array()[0];
  // Costs of 2 and 5 give 5, where a sum would give 7.
  EXPECT_EQ(shallow.find("llm_calls")->as_number().text, "5");
  EXPECT_EQ(shallow.find("signature_verified")->as_bool(), false);
  EXPECT_EQ(shallow.find("started_at")->as_string(), "2025-01-01T00:00:02Z");
  EXPECT_EQ(shallow.find("completed_at")->as_string(), "2025-01-01T00:00:51Z");
  EXPECT_EQ(shallow.find("thought_depth")->as_number().text, "1");
  // None of the events sets this field, and that is reported as null, not as false.
  EXPECT_TRUE(shallow.find("conscience_passed")->is_null());
  EXPECT_EQ(shallow.find("trace_level")->as_string(), "generic");

  // A generic THOUGHT_START never supplies the observation.
  TaskFilter later;
  later.time_window = read_query::TimeWindow{at(2), at(3)};
  // The detailed description at second 1 lies outside [2, 3) and is not used as a fallback either.
  EXPECT_TRUE(list(later).find("items")->as_array()[0].find("initial_observation")->is_null());

  // The family member sees the family trace too.
  const CallerScope member = CallerScope::of({"m", {"m"}, {"fam-1"}, {}});
  // fam-1 matches the cohort_target_id of the family row, and depth 0 puts that trace ahead of the
  // others.
  EXPECT_EQ(traces_of(list(window, std::nullopt, 10, member)),
            (Strings{"family-only", "shallow", "shallow-later", "deep", "no-depth"}));
}

TEST_F(TaskListing, UndecodableRowsAndBadPayloadsFailTheWholeRead) {
  store({event("task-1", 1, "tr-1"), event("task-2", 2, "tr-2")});
  struct Case {
    const char* name;
    std::string setup;
    std::string prefix;
  };
  // An empty trace level is an error like a misspelt one; it does not fall back to generic.
  const std::vector<Case> cases = {
      {"trace level outside its words",
       "UPDATE fenralens.trace_events SET trace_level = 'Detailed' WHERE trace_id = 'tr-1'",
       "trace_level decode: unknown variant `Detailed`"},
      {"empty trace level",
       "UPDATE fenralens.trace_events SET trace_level = '' WHERE trace_id = 'tr-1'",
       "trace_level decode: "},
      {"no agent hash",
       "UPDATE fenralens.trace_events SET agent_id_hash = NULL WHERE trace_id = 'tr-1'",
       "decode column agent_id_hash: "},
      {"a depth that is not an integer",
       "UPDATE fenralens.trace_events SET event_type = 'THOUGHT_START', payload = "
       "'{\"thought_depth\":\"deep\"}' WHERE trace_id = 'tr-2'",
       "list_tasks traces: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("BEGIN; " + c.setup + "; COMMIT");
    const ReadError e = list_error({}, std::nullopt, 10);
    EXPECT_EQ(e.kind(), ReadError::Kind::kBackend);
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is shown on failure but not compared.
    EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    // Without a WHERE this restores both rows to what event() wrote, so the next case starts with
    // a single defect.
    sql("UPDATE fenralens.trace_events SET trace_level = 'generic', agent_id_hash = 'agent', "
        "event_type = 'DMA_RESULTS', payload = '{}'");
  }
  // Once the rows are repaired both tasks list again: the failed reads leave nothing behind that
  // hinders a later one.
  EXPECT_EQ(ids(list()), (Strings{"task-2", "task-1"}));
}

// The event page streams the whole event table: same database and events as the task listing.
class EventPage : public TaskListing {
 protected:
  using Page = std::vector<std::pair<std::int64_t, TraceEventRow>>;
  // The bound is exclusive: a page starts at the first event id above it, so 0 begins the stream
  // and the last id of a page is the next bound. Unlike the listing, this read takes no caller
  // scope.
  Page page(std::int64_t after, std::int64_t limit, std::optional<std::string> agent = {}) {
    return fetch_trace_events_page(backend_->pool(), after, limit, agent);
  }
  static Strings traces(const Page& page) {
    Strings out;
    for (const auto& [id, row] : page) out.push_back(row.trace_id);
    return out;
  }
};

TEST_F(EventPage, PagesFollowEventIdsUntilAnEmptyPage) {
  EXPECT_TRUE(page(0, 10).empty());
  std::vector<TraceEventRow> rows;
  for (int i = 0; i < 25; ++i) {
    // Time falls as i rises, so pages ordered by ts would not match the event_id order. The
    // multiples of five give the other agent 5 of the 25 events.
    TraceEventRow row = event("t", 100 - i, "tr-" + std::to_string(i));  // ts runs backwards
    if (i % 5 == 0) row.agent_id_hash = "other";
    rows.push_back(row);
  }
  store(rows);
  // The traces in event_id order, as the table numbered them, and one agent's share of them.
  const auto in_id_order = [&](const std::string& where) {
    Strings out;
    const PgResult r =
        PgConnection::connect(backend_->dsn())
            .exec("SELECT trace_id FROM fenralens.trace_events " + where + " ORDER BY event_id");
    for (int row = 0; row < r.rows(); ++row) out.push_back(r.text(row, 0));
    return out;
  };
  const Strings all = in_id_order("");
  ASSERT_EQ(all.size(), 25u);

  // 10 + 10 + 5, then nothing: every event once, in event_id order, whatever its ts.
  Strings streamed;
  std::vector<std::size_t> sizes;
  std::int64_t after = 0;
  for (int call = 0; call < 4; ++call) {
    const Page p = page(after, 10);
    sizes.push_back(p.size());
    // Strictly rising ids rule out a repeated event within a page.
    for (std::size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1].first, p[i].first);
    for (const std::string& t : traces(p)) streamed.push_back(t);
    // An empty page leaves the bound alone, so after the loop it still names the last event, and
    // the check for tr-late continues from there.
    if (!p.empty()) after = p.back().first;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5, 0}));
  EXPECT_EQ(streamed, all);

  // One agent only, still in event_id order; an event inserted later shows up past the cursor.
  const Strings others = in_id_order("WHERE agent_id_hash = 'other'");
  EXPECT_EQ(others.size(), 5u);
  EXPECT_EQ(traces(page(0, 100, "other")), others);
  // Second 0 is older than the stored events, which run from 76 to 100, so finding this one past
  // the bound shows that ts plays no part.
  TraceEventRow late = event("t", 0, "tr-late");
  late.agent_id_hash = "other";
  store({late});
  EXPECT_EQ(traces(page(after, 100, "other")), Strings{"tr-late"});

  // The decoded rows are the events as written.
  const Page first = page(0, 1);
  ASSERT_EQ(first.size(), 1u);
  // The index comes back out of the trace id because the first numbered row is not known
  // beforehand: "tr-17" would give 17, hence at(83) and the agent hash "agent".
  const int i = std::stoi(first[0].second.trace_id.substr(3));
  EXPECT_EQ(first[0].second.trace_id, all.front());
  EXPECT_EQ(first[0].second.ts, at(100 - i));
  EXPECT_EQ(first[0].second.agent_id_hash, i % 5 == 0 ? "other" : "agent");
  EXPECT_EQ(first[0].second.event_type, ReasoningEventType::DmaResults);
}

TEST_F(EventPage, OneUndecodableRowFailsThePageAndAFailedStatementIsNamed) {
  store({event("t", 1, "tr-1"), event("t", 2, "tr-2")});
  // An empty text marks a case whose read must succeed.
  struct Case {
    const char* name;
    std::string setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"event type in lower case",
       "UPDATE fenralens.trace_events SET event_type = 'thought_start' WHERE trace_id = 'tr-2'",
       "unknown event_type in trace_events row: thought_start"},
      {"a payload that is not an object reads as empty",
       "UPDATE fenralens.trace_events SET payload = '[1, 2]' WHERE trace_id = 'tr-2'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql(c.setup);
    try {
      const Page p = page(0, 10);
      // Reached only when the page was returned, so it fails a case that expected an error.
      EXPECT_EQ(c.text, "") << "no error";
      ASSERT_EQ(p.size(), 2u);
      EXPECT_TRUE(p[1].second.payload.empty());
    } catch (const StoreError& e) {
      EXPECT_EQ(e.kind(), StoreError::Kind::kBackend);
      EXPECT_EQ(e.detail(), c.text);
    }
    sql("UPDATE fenralens.trace_events SET event_type = 'DMA_RESULTS', payload = '{}'");
  }
  try {
    page(0, -1);  // the limit goes to the statement as given
    ADD_FAILURE() << "no error";
  } catch (const StoreError& e) {
    // PostgreSQL rejects a negative LIMIT, so the error comes from the statement itself; only the
    // prefix naming the read is compared, not the text after it.
    EXPECT_EQ(e.detail().rfind("fetch_trace_events_page: ", 0), 0u) << e.detail();
  }
}

}  // namespace
}  // namespace fenra::store::postgres
