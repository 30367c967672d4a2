// The task listing on both relational stores: one case table run on a SQLite store and on a
// PostgreSQL database of its own (the server that scripts/with-postgres starts), and the same
// events read through both giving the same page, byte for byte but for the admission instants
// each store stamps itself. The SQLite statement's own failures close the file.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/read_query/task_pages.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/paged_reads.hpp"
#include "fenra/store/postgres/trace_insert.hpp"
#include "fenra/store/sqlite/task_pages.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::test {
namespace {

using read_query::CallerScope;
using read_query::ReadError;
using read_query::TaskClass;
using read_query::TaskCursor;
using read_query::TaskFilter;
using records::ReasoningEventType;
using records::TraceEventRow;
using Strings = std::vector<std::string>;

// Counts seconds from 2025-01-01T00:00:00Z, so at(3) is the "2025-01-01T00:00:03Z" that the
// expectations spell out.
base::Instant at(int second) { return base::Instant{1'735'689'600 + second, 0}; }

// One event; the trace id defaults to the task's, the thought id to the trace's.
TraceEventRow event(std::optional<std::string> task, int second, std::string trace = {}) {
  TraceEventRow row;
  row.task_id = task;
  row.trace_id = trace.empty() ? "tr-" + task.value_or("none") : trace;
  // Both ids follow from the trace, so event("task-1", 51, "shallow") and a thought start for
  // "shallow" carry the same thought id and count as one trace.
  row.thought_id = "th-" + row.trace_id;
  row.event_type = ReasoningEventType::DmaResults;
  row.ts = at(second);
  row.agent_id_hash = "agent";
  row.agent_name = "ada";
  row.trace_level = records::TraceLevel::Generic;
  row.signature = "c2lnbmF0dXJl";
  row.signing_key_id = "key-1";
  row.signature_verified = true;
  row.schema_version = "2.7.0";
  // Rows of this scope are listed for an unauthenticated caller. Tests hide a row by setting
  // "family" and a target id afterwards.
  row.cohort_scope = "federation";
  return row;
}

TraceEventRow thought_start(std::string task, std::string trace, int second,
                            std::optional<int> depth,
                            records::TraceLevel level = records::TraceLevel::Generic) {
  TraceEventRow row = event(std::move(task), second, std::move(trace));
  row.event_type = ReasoningEventType::ThoughtStart;
  row.trace_level = level;
  // Without a depth the member is left out of the payload, not written as null; such a trace sorts
  // after those that have a depth.
  if (depth) row.payload["thought_depth"] = base::json::Value(*depth);
  return row;
}

// Keeps the page's order, so comparing the result checks sorting as well as membership. The page
// must have an items array, since the found pointer is used unchecked.
Strings ids(const base::json::Value& page) {
  Strings out;
  for (const auto& item : page.find("items")->as_array()) {
    out.push_back(item.find("task_id")->as_string());
  }
  return out;
}

Strings trace_ids(const base::json::Value& item) {
  Strings out;
  for (const auto& t : item.find("traces")->as_array()) {
    out.push_back(t.find("trace_id")->as_string());
  }
  return out;
}

// Turns the page's JSON cursor into the typed one the next call takes. A null cursor becomes
// nullopt, which ends a paging loop but, passed back to a listing, would start again at the first
// page.
std::optional<TaskCursor> cursor_of(const base::json::Value& page) {
  const base::json::Value* c = page.find("next_cursor");
  if (c->is_null()) return std::nullopt;
  return TaskCursor{c->find("version")->as_string(),
                    base::parse_rfc3339(c->find("last_earliest_at")->as_string()),
                    c->find("last_task_id")->as_string()};
}

// One store as the cases see it: write events, list a page.
struct TaskStore {
  // The callables hold a pointer to the SqliteTasks or PostgresTasks they came from. That object
  // must stay alive and in place for as long as the TaskStore is used.
  std::function<void(const std::vector<TraceEventRow>&)> put;
  std::function<std::string(const TaskFilter&, const std::optional<TaskCursor>&, std::int64_t,
                            const CallerScope&)>
      list;
  // The store's refusal of a cursor version.
  std::function<std::string(const std::string&)> version_refusal;
};

// Owns one in-memory SQLite store. Writes go through the backend's writer task, while the listing
// is handed the backend itself.
class SqliteTasks {
 public:
  SqliteTasks() : backend_(sqlite::key_test::memory_store()) {}
  TaskStore store() {
    return {[this](const std::vector<TraceEventRow>& rows) {
              backend_->run_writer_task(
                  [&](sqlite::Connection& db) { sqlite::insert_trace_events(db, rows); });
            },
            [this](const TaskFilter& filter, const std::optional<TaskCursor>& cursor,
                   std::int64_t limit, const CallerScope& scope) {
              return sqlite::list_tasks(*backend_, filter, cursor, limit, scope);
            },
            [](const std::string& v) { return "TaskCursor version " + v + " unsupported; v1 only"; }};
  }
  sqlite::SqliteBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<sqlite::SqliteBackend> backend_;
};

class PostgresTasks {
 public:
  // scratch_ is declared before backend_, so the database exists by the time its URL is opened.
  // The migrations have to finish before the first insert, because they create the tables that put
  // writes to.
  PostgresTasks() : scratch_("fenra_tp") {
    backend_ = postgres::PostgresBackend::open(scratch_.url(), 2);
    base::log::Capture quiet;  // the phase logs every migration it applies
    postgres::run_migrations(*backend_);
  }
  ~PostgresTasks() { backend_.reset(); }  // its connections close before the database goes
  TaskStore store() {
    return {[this](const std::vector<TraceEventRow>& rows) {
              postgres::insert_trace_events(backend_->pool(), rows);
            },
            [this](const TaskFilter& filter, const std::optional<TaskCursor>& cursor,
                   std::int64_t limit, const CallerScope& scope) {
              // The PostgreSQL listing takes an unsigned limit. The cases here pass 0 or more, so
              // the cast changes no value; a negative limit would wrap to a huge one.
              return postgres::list_tasks(backend_->pool(), scope, filter, cursor,
                                          static_cast<std::uint64_t>(limit));
            },
            [](const std::string& v) {
              // The two stores word this refusal differently, so the shared case table asks the
              // store for the text instead of holding one literal.
              return "TaskCursor version " + v + " unsupported; v0.5.5 ships v1";
            }};
  }

 private:
  postgres::test::ScratchDatabase scratch_;
  std::shared_ptr<postgres::PostgresBackend> backend_;
};

// Runs each test once per store. The parameter decides which of the two optionals is filled, and
// store_ then hides the difference from the test body.
class TaskPageOnStores : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      // Has to come before emplace, whose constructor already connects to the server.
      REQUIRE_SERVER();
      postgres_.emplace();
      store_ = postgres_->store();
    } else {
      sqlite_.emplace();
      store_ = sqlite_->store();
    }
  }
  // store_ still points into the object destroyed here, so nothing may be listed or written after
  // this.
  void TearDown() override { postgres_.reset(); }

  // Called without arguments it gives the first page of everything an unauthenticated caller sees.
  // The limit of 100 is above the number of tasks the tests put in, so those that leave it alone
  // get one page.
  base::json::Value list(const TaskFilter& filter = {}, std::optional<TaskCursor> cursor = {},
                         std::int64_t limit = 100,
                         const CallerScope& scope = CallerScope::unauthenticated()) {
    return base::json::parse(store_.list(filter, cursor, limit, scope));
  }
  std::optional<SqliteTasks> sqlite_;
  std::optional<PostgresTasks> postgres_;
  TaskStore store_;
};

// The parameter also becomes the suffix of the test name, so a value may hold only letters, digits
// and underscores. SetUp treats a value other than "postgres" as SQLite.
INSTANTIATE_TEST_SUITE_P(Stores, TaskPageOnStores, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(TaskPageOnStores, TheLimitIsCheckedBeforeTheCursorVersion) {
  struct Case {
    std::int64_t limit;
    std::string version;
    ReadError::Kind kind;
    std::string text;
  };
  // The second row breaks both rules, limit 10001 and version v2, and expects the limit's error,
  // which pins the order of the checks. The last two rows show that the version is compared
  // exactly: neither case nor a trailing space is forgiven.
  const std::vector<Case> cases = {
      {0, "v1", ReadError::Kind::kInvalidArgument, "limit must be in [1, 10000], got 0"},
      {10001, "v2", ReadError::Kind::kInvalidArgument, "limit must be in [1, 10000], got 10001"},
      {5, "v2", ReadError::Kind::kInvalidCursor, store_.version_refusal("v2")},
      {5, "V1", ReadError::Kind::kInvalidCursor, store_.version_refusal("V1")},
      {5, "v1 ", ReadError::Kind::kInvalidCursor, store_.version_refusal("v1 ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The position in the cursor is arbitrary, as each case is refused before it would matter.
      list({}, TaskCursor{c.version, at(0), "t"}, c.limit);
      // Without this a call that throws nothing would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const ReadError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // An empty store: no items, no cursor, at either end of the limit's range.
  for (std::int64_t limit : {1, 10000}) {
    const base::json::Value page = list({}, std::nullopt, limit);
    EXPECT_TRUE(page.find("items")->as_array().empty());
    EXPECT_TRUE(page.find("next_cursor")->is_null());
  }
}

TEST_P(TaskPageOnStores, KeysetPagesNewestFirstWithTiesByTaskIdDescending) {
  // task-d and task-c start together; task-e is newest; an event without a task is no task.
  store_.put({event("task-a", 1), event("task-b", 2), event("task-c", 3), event("task-d", 3),
              event("task-e", 4), event("task-e", 7, "tr-e2"), event(std::nullopt, 9)});
  std::vector<Strings> pages;
  std::vector<bool> had_cursor;
  std::optional<TaskCursor> cursor;
  // Five tasks at two a page give pages of 2, 2 and 1; the short page has no cursor and ends the
  // loop. The bound of 10 stops a cursor that does not advance from looping forever.
  do {
    const base::json::Value page = list({}, cursor, 2);
    pages.push_back(ids(page));
    cursor = cursor_of(page);
    had_cursor.push_back(cursor.has_value());
  } while (cursor && pages.size() < 10);
  // Tasks sort by their earliest event: task-e at 4, task-d and task-c at 3, task-b at 2, task-a
  // at 1. The first page ends between the two tied tasks, so the cursor needs the id as well as
  // the instant, or task-c would be lost or task-d repeated.
  EXPECT_EQ(pages, (std::vector<Strings>{{"task-e", "task-d"}, {"task-c", "task-b"}, {"task-a"}}));
  EXPECT_EQ(had_cursor, (std::vector<bool>{true, true, false}));

  // The cursor is the last item's earliest event and id; the span is over every event.
  const base::json::Value first = list({}, std::nullopt, 2);
  const base::json::Value* c = first.find("next_cursor");
  EXPECT_EQ(c->find("version")->as_string(), "v1");
  EXPECT_EQ(c->find("last_earliest_at")->as_string(), "2025-01-01T00:00:03Z");
  EXPECT_EQ(c->find("last_task_id")->as_string(), "task-d");
  // task-e has events at seconds 4 and 7. The first one places it in the order, and the second
  // only extends latest_at.
  const base::json::Value& newest = first.find("items")->as_array()[0];
  EXPECT_EQ(newest.find("earliest_at")->as_string(), "2025-01-01T00:00:04Z");
  EXPECT_EQ(newest.find("latest_at")->as_string(), "2025-01-01T00:00:07Z");

  // A cursor taken between the tied tasks continues with the smaller id.
  EXPECT_EQ(ids(list({}, TaskCursor{"v1", at(3), "task-d"}, 1)), Strings{"task-c"});
  // A page filled exactly by the remaining tasks still carries a cursor; the next is empty.
  const base::json::Value full_last = list({}, TaskCursor{"v1", at(2), "task-b"}, 1);
  EXPECT_EQ(ids(full_last), Strings{"task-a"});
  // Without a cursor the next call would start over from the newest task instead of continuing
  // after task-a.
  ASSERT_TRUE(cursor_of(full_last));
  const base::json::Value empty = list({}, cursor_of(full_last), 1);
  EXPECT_TRUE(empty.find("items")->as_array().empty());
  EXPECT_TRUE(empty.find("next_cursor")->is_null());
}

TEST_P(TaskPageOnStores, FiltersSelectEventsAndClassesMatchTheirBytes) {
  std::vector<TraceEventRow> rows;
  int second = 0;
  // The ids get seconds 1 to 11 in the order written, so each expected list below runs in the
  // opposite direction.
  for (const char* id : {"qa_wakeup_1", "discord_wakeup", "Discord_1", "discord", "qa", "qaX1",
                         "qa-eval-2", "real_user_cli_9", "QA_3", "real_user_discord_4",
                         "misc_wakeup"}) {
    rows.push_back(event(id, ++second));
  }
  // The only row with its own agent name, agent hash and domain, so each of those filters must
  // return exactly this task.
  TraceEventRow bob = event("real_user_api_3", 20);
  bob.agent_name = "bob";
  bob.agent_id_hash = "bob-hash";
  bob.deployment_domain = "support";
  rows.push_back(bob);
  store_.put(rows);

  auto by_class = [](TaskClass c) {
    TaskFilter f;
    f.task_class = c;
    return f;
  };
  TaskFilter window;
  // The start is included and the end is not: of seconds 2, 3 and 4, discord_wakeup and Discord_1
  // are in and discord at 4 is out.
  window.time_window = read_query::TimeWindow{at(2), at(4)};
  TaskFilter inverted;
  // A window that ends before it starts gives an empty page, not an error.
  inverted.time_window = read_query::TimeWindow{at(4), at(2)};
  TaskFilter name;
  name.agent_name = "bob";
  TaskFilter hash;
  hash.agent_id_hash = "bob-hash";
  TaskFilter domain;
  domain.deployment_domain = "support";
  // Each half matches something, the class real_user_api_3 and the name ada's rows, but no row
  // matches both.
  TaskFilter unmatched = by_class(TaskClass::kRealUserApi);
  unmatched.agent_name = "ada";
  struct Case {
    const char* name;
    TaskFilter filter;
    Strings tasks;
  };
  // Class patterns compare bytes: "Discord_1" and "QA_3" are other on both stores.
  const std::vector<Case> cases = {
      {"qa_eval", by_class(TaskClass::kQaEval), {"qa-eval-2", "qa_wakeup_1"}},
      {"wakeup_ritual", by_class(TaskClass::kWakeupRitual),
       {"misc_wakeup", "discord_wakeup", "qa_wakeup_1"}},
      {"discord", by_class(TaskClass::kDiscord), {"discord_wakeup"}},
      {"real_user_discord", by_class(TaskClass::kRealUserDiscord), {"real_user_discord_4"}},
      {"real_user_cli", by_class(TaskClass::kRealUserCli), {"real_user_cli_9"}},
      {"real_user_api", by_class(TaskClass::kRealUserApi), {"real_user_api_3"}},
      {"other", by_class(TaskClass::kOther), {"QA_3", "qaX1", "qa", "discord", "Discord_1"}},
      {"half-open window", window, {"Discord_1", "discord_wakeup"}},
      {"inverted window", inverted, {}},
      {"agent name", name, {"real_user_api_3"}},
      {"agent hash", hash, {"real_user_api_3"}},
      {"deployment domain", domain, {"real_user_api_3"}},
      {"conditions are conjunctive", unmatched, {}},
  };
  // The underscore in a class pattern is a literal one: qaX1 lands in other, as do qa and discord,
  // which have none. The class filters may overlap, so qa_wakeup_1 is listed under both qa_eval
  // and wakeup_ritual.
  for (const Case& c : cases) EXPECT_EQ(ids(list(c.filter)), c.tasks) << c.name;

  // The reported class is the id's own, whatever filter listed it.
  const base::json::Value wakeups = list(by_class(TaskClass::kWakeupRitual));
  Strings classes;
  for (const auto& item : wakeups.find("items")->as_array()) classes.push_back(item.find("task_class")->as_string());
  // The items are misc_wakeup, discord_wakeup and qa_wakeup_1. An id that fits several patterns
  // reports one class: wakeup_ritual wins over discord, and qa_eval wins over wakeup_ritual.
  EXPECT_EQ(classes, (Strings{"wakeup_ritual", "wakeup_ritual", "qa_eval"}));
}

TEST_P(TaskPageOnStores, TasksCarryEveryVisibleTraceByDepthThenStart) {
  TraceEventRow described = thought_start("task-1", "deep", 1, 3, records::TraceLevel::Detailed);
  described.payload["task_description"] = base::json::Value("look closer");
  TraceEventRow generic_description = thought_start("task-1", "shallow", 2, 1);
  generic_description.payload["task_description"] = base::json::Value("ignored");
  // Depth 0 would put this trace first in task-1 if it were visible, so a leak to the
  // unauthenticated caller shows at the head of the list.
  TraceEventRow hidden = thought_start("task-1", "family-only", 3, 0);
  hidden.cohort_scope = "family";
  hidden.cohort_target_id = "fam-1";
  // Belongs to the same trace as the thought start at second 2, so "shallow" has to combine two
  // events: the depth comes from the first, the call count and the completion time from this one.
  TraceEventRow costly = event("task-1", 51, "shallow");
  costly.cost_llm_calls = 5;
  store_.put({described, generic_description, hidden,
              thought_start("task-1", "no-depth", 0, std::nullopt),
              thought_start("task-1", "shallow-later", 4, 1), costly,
              thought_start("task-2", "other-task", 5, 0)});

  // A window that admits one event of task-1 still lists every visible trace of it, and
  // none of another task's.
  TaskFilter window;
  // Covers second 1 only, which is the start of "deep". The window picks the tasks; it does not
  // trim the traces listed under them.
  window.time_window = read_query::TimeWindow{at(1), at(2)};
  const base::json::Value page = list(window);
  ASSERT_EQ(ids(page), Strings{"task-1"});
  const base::json::Value& task = page.find("items")->as_array()[0];
  // The two traces of depth 1 are ordered by their starts at 2 and 4, then comes depth 3. The
  // trace without a depth goes last although it started first, at second 0.
  EXPECT_EQ(trace_ids(task), (Strings{"shallow", "shallow-later", "deep", "no-depth"}));
  EXPECT_EQ(task.find("initial_observation")->as_string(), "look closer");
  const base::json::Value& shallow = task.find("traces")->as_array()[0];
  EXPECT_EQ(shallow.find("thought_depth")->as_number().text, "1");
  EXPECT_EQ(shallow.find("llm_calls")->as_number().text, "5");
  EXPECT_EQ(shallow.find("completed_at")->as_string(), "2025-01-01T00:00:51Z");

  // A generic THOUGHT_START never supplies the observation.
  TaskFilter later;
  // Covers only the generic start at second 2. The detailed one at second 1 lies outside, and its
  // description is not used even though its trace is still listed.
  later.time_window = read_query::TimeWindow{at(2), at(3)};
  EXPECT_TRUE(list(later).find("items")->as_array()[0].find("initial_observation")->is_null());

  // The family member sees the family trace too, and both tasks on one page.
  CallerScope::Authenticated member;
  member.occurrence_key_id = "m";
  member.self_key_ids = {"m"};
  // Matches the hidden row's cohort_target_id, which is what makes that row visible to this
  // caller.
  member.family_key_ids = {"fam-1"};
  member.identity_key_id = "m";
  const base::json::Value wide = list({}, std::nullopt, 10, CallerScope::of(member));
  // task-2 starts at second 5 and task-1 at second 0. The event of task-1 at second 51 does not
  // move it forward.
  ASSERT_EQ(ids(wide), (Strings{"task-2", "task-1"}));
  EXPECT_EQ(trace_ids(wide.find("items")->as_array()[0]), Strings{"other-task"});
  EXPECT_EQ(trace_ids(wide.find("items")->as_array()[1]),
            (Strings{"family-only", "shallow", "shallow-later", "deep", "no-depth"}));
}

// The admission instants are each store's own stamp.
std::string without_admission(const std::string& page) {
  // Matches a quoted instant or null and leaves the member name in place, so a page that lacks
  // admitted_at still compares unequal. The result is no longer JSON and serves only for comparing
  // strings.
  static const std::regex admitted(R"re("admitted_at":("[^"]*"|null))re");
  return std::regex_replace(page, admitted, R"("admitted_at":_)");
}

TEST(TaskPageAcrossStores, BothStoresListTheSamePage) {
  REQUIRE_SERVER();
  std::vector<TraceEventRow> rows;
  TraceEventRow described = thought_start("qa_1", "q-deep", 1, 2, records::TraceLevel::Detailed);
  described.payload["task_description"] = base::json::Value("why");
  rows.push_back(described);
  rows.push_back(thought_start("qa_1", "q-shallow", 2, 0));
  // Shares its trace with the start above, so the comparison also covers fields put together from
  // two events.
  TraceEventRow verdict = event("qa_1", 3, "q-shallow");
  verdict.event_type = ReasoningEventType::ConscienceResult;
  verdict.payload["conscience_passed"] = base::json::Value(true);
  verdict.cost_tokens = 40;
  rows.push_back(verdict);
  rows.push_back(event("discord_7", 4));
  rows.push_back(event("real_user_api_2", 4));
  TraceEventRow hidden = event("discord_7", 5, "d-family");
  hidden.cohort_scope = "family";
  hidden.cohort_target_id = "fam-1";
  rows.push_back(hidden);

  // The owners are declared before the TaskStore values because those call back into them.
  SqliteTasks lite;
  PostgresTasks pg;
  TaskStore a = lite.store();
  TaskStore b = pg.store();
  a.put(rows);
  b.put(rows);
  CallerScope::Authenticated member;
  member.occurrence_key_id = "m";
  member.self_key_ids = {"m"};
  member.family_key_ids = {"fam-1"};
  member.identity_key_id = "m";
  // Both callers see the same three tasks in the same order. The member's pages also hold the
  // d-family trace, so the two passes compare different visibility rules.
  for (const CallerScope& scope : {CallerScope::unauthenticated(), CallerScope::of(member)}) {
    std::optional<TaskCursor> cursor;
    // discord_7 and real_user_api_2 tie at second 4 and fill the first page, larger id first; qa_1
    // is alone on the second, whose null cursor ends the loop. Three passes are therefore enough.
    for (int page = 0; page < 3; ++page) {
      SCOPED_TRACE(page);
      const std::string lite_page = a.list({}, cursor, 2, scope);
      EXPECT_EQ(without_admission(lite_page), without_admission(b.list({}, cursor, 2, scope)));
      const base::json::Value parsed = base::json::parse(lite_page);
      if (parsed.find("next_cursor")->is_null()) break;
      // The cursor from the SQLite page is given to both stores, so each must accept the position
      // and read on from the same place.
      cursor = cursor_of(parsed);
    }
  }
}

// The SQLite statements' own failures: each names its step, and no partial page comes back.
class SqliteTaskPageFailures : public ::testing::Test {
 protected:
  void exec(const std::string& sql) { sqlite::key_test::exec(lite_.backend(), sql); }
  // Returns the text of the listing's error. A listing that succeeds gives "no error", which then
  // fails the comparison with the expected text; an exception of another type escapes and fails
  // the test.
  std::string failure() {
    try {
      store_.list({}, std::nullopt, 10, CallerScope::unauthenticated());
    } catch (const ReadError& e) {
      EXPECT_EQ(e.kind(), ReadError::Kind::kBackend);
      return e.what();
    }
    return "no error";
  }
  SqliteTasks lite_;
  // Initialised from lite_, so it has to stay declared after it.
  TaskStore store_ = lite_.store();
};

TEST_F(SqliteTaskPageFailures, EachStepNamesItselfAndNoPartialPageIsReturned) {
  store_.put({event("task-1", 1, "tr-1"), event("task-2", 2, "tr-2")});
  struct Case {
    const char* name;
    std::string setup;
    std::string text;
  };
  // Each case spoils one of the two tasks and leaves the other readable, yet the whole listing
  // must fail. The first breaks the query that finds the tasks, the second the later one that
  // loads their traces.
  const std::vector<Case> cases = {
      {"a task row that does not read",
       "UPDATE trace_events SET ts = X'00' WHERE trace_id = 'tr-1'",
       "list_tasks page row: Invalid column type Blob at index: 1, name: earliest_at"},
      {"a trace row that does not decode",
       "UPDATE trace_events SET trace_level = 'Detailed' WHERE trace_id = 'tr-2'",
       "list_tasks trace decode: Conversion error from type Text at index: 12, unknown "
       "trace_level: Detailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.setup);
    const std::string text = failure();
    EXPECT_EQ(text, c.text);
    // Repairs both rows for the next case. The text from the fourth character of the trace id is
    // its second: 'tr-2' gives '2' and so 2025-01-01T00:00:02+00:00, the instant it was written
    // with.
    exec("UPDATE trace_events SET ts = '2025-01-01T00:00:0' || substr(trace_id, 4) || "
         "'+00:00', trace_level = 'generic'");
  }
  // With the rows repaired the listing is whole again, so the failed calls left nothing behind
  // that would spoil a later one.
  EXPECT_EQ(ids(base::json::parse(
                store_.list({}, std::nullopt, 10, CallerScope::unauthenticated()))),
            (Strings{"task-2", "task-1"}));

  // Comes last because no listing can work once the table is gone.
  exec("ALTER TABLE trace_events RENAME TO trace_events_gone");
  EXPECT_EQ(failure(), "list_tasks page prepare: no such table: trace_events");
}

// Calls the assembly step directly, with rows and traces made in memory, so ids that a grouped
// query would not return twice can be tried as well.
TEST(TaskPageAssembly, TracesGoToTheirTaskOnceAndTheCursorFollowsAFullPage) {
  auto row = [](std::string id, int second) {
    return read_query::TaskRow{std::move(id), at(second), at(second + 1), std::nullopt};
  };
  auto summary = [](std::string trace) {
    read_query::TraceSummary s;
    s.trace_id = std::move(trace);
    return s;
  };
  std::unordered_map<std::string, std::vector<read_query::TraceSummary>> traces;
  traces["qa_en_1"] = {summary("a"), summary("b")};
  // Traces whose task is not on the page are dropped; they do not create an item.
  traces["gone"] = {summary("z")};
  // Three rows at a limit of 3 make a full page, so the cursor is set from the last row, second 7
  // and id qa_en_1. The single row under a limit of 2 further down gives none.
  const read_query::TaskListPage page = read_query::attach_task_traces(
      {row("qa_en_1", 9), row("no-traces", 8), row("qa_en_1", 7)}, traces, 3);
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.items[0].traces.size(), 2u);
  EXPECT_TRUE(page.items[1].traces.empty());
  EXPECT_TRUE(page.items[2].traces.empty());  // an id twice on a page gets its traces once
  ASSERT_TRUE(page.next_cursor);
  EXPECT_EQ(*page.next_cursor, (TaskCursor{"v1", at(7), "qa_en_1"}));
  EXPECT_FALSE(read_query::attach_task_traces({row("x", 1)}, {}, 2).next_cursor);

  // discord_wakeup_2 fits two patterns and must come out as wakeup_ritual, the same precedence the
  // stores' pages show.
  const std::vector<std::pair<std::string, TaskClass>> classes = {
      {"qa_en_1", TaskClass::kQaEval},         {"qa-eval-7", TaskClass::kQaEval},
      {"real_user_api_3", TaskClass::kRealUserApi}, {"discord_wakeup_2", TaskClass::kWakeupRitual},
      {"discord_x", TaskClass::kDiscord},      {"misc", TaskClass::kOther}};
  std::vector<read_query::TaskRow> rows;
  for (const auto& [id, cls] : classes) rows.push_back(row(id, 1));
  const read_query::TaskListPage classified = read_query::attach_task_traces(rows, {}, 100);
  // Comparing by index relies on the items keeping the order of the rows handed in.
  for (std::size_t i = 0; i < classes.size(); ++i) {
    EXPECT_EQ(classified.items[i].task_class, classes[i].second) << classes[i].first;
  }
}

}  // namespace
}  // namespace fenra::store::test
