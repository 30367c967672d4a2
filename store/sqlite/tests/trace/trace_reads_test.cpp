/*
 * Runs the trace listing, the single summary and the trace detail against a SQLite backend and
 * checks the JSON text they return or the ReadError they throw. Rows enter through
 * insert_trace_events on the writer task, while LLM calls and deliberately bad values are written
 * with plain SQL. The base fixture holds the backend and the listing helpers, and the detail
 * fixture derives from it and adds whole-row inserts, LLM calls and detail reads. Expected results
 * depend on three things the tests vary: the timestamps, the cohort scope of a row and the
 * caller's scope. Tests that break the schema do so step by step, so the order of their statements
 * matters.
 */
#include "fenra/store/sqlite/trace_reads.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"

namespace fenra::store::sqlite {
namespace {

using read_query::CallerScope;
using read_query::ReadError;
using read_query::TraceCursor;
using read_query::TraceFilter;

// A member the test expects the JSON object to have.
const base::json::Value& member(const base::json::Value& object, std::string_view key) {
  // The reference points into `object`, so the parsed document must stay alive while the result is
  // used. Throwing instead of returning null makes an absent key fail the test with the key's
  // name, and lets calls be nested.
  const base::json::Value* found = object.find(key);
  if (found == nullptr) throw std::runtime_error("missing member " + std::string(key));
  return *found;
}

// SetUp assigns backend_ before each test body, and gtest builds a new fixture object per test.
// Tests here overwrite columns and drop tables, so they count on not sharing a store with one
// another.
class TraceReadsTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = key_test::memory_store(); }

  // One ThoughtStart row of `trace_id` at `ts`.
  void add(const std::string& trace_id, const std::string& ts,
           const std::string& scope = "federation",
           const std::optional<std::string>& agent_name = std::nullopt,
           const std::optional<std::string>& target = std::nullopt,
           const std::map<std::string, base::json::Value>& payload = {}) {
    // The counter is static and runs on across calls and tests, so two rows of one trace get
    // different thought ids, such as th-t1-1 and th-t1-2. The number depends on which tests ran
    // before, so expectations must not name these ids.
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
    // The lambda borrows `row` by reference, which relies on the writer task having finished when
    // this call returns. The rows that follow in a test can then be read straight away.
    backend_->run_writer_task([&](Connection& db) { insert_trace_events(db, std::vector{row}); });
  }

  // The page's trace ids and its next cursor, read back from the JSON the read returns.
  std::pair<std::vector<std::string>, base::json::Value> page(
      const std::optional<TraceCursor>& cursor, std::uint64_t limit,
      const CallerScope& scope = CallerScope::unauthenticated(), const TraceFilter& filter = {}) {
    // A ReadError from the listing passes through here uncaught, which the failure tests use by
    // calling page() inside their own try block.
    const base::json::Value json =
        base::json::parse(list_trace_summaries(*backend_, filter, cursor, limit, scope));
    std::vector<std::string> ids;
    for (const base::json::Value& item : member(json, "items").as_array()) {
      ids.push_back(member(item, "trace_id").as_string());
    }
    // The cursor stays a JSON value because it may be null, which marks the last page. Callers
    // check for null before they read its members and build a TraceCursor from them.
    return {ids, member(json, "next_cursor")};
  }

  // Plain SQL reaches states the typed insert cannot produce, such as an unknown level word or a
  // missing table.
  void exec(const std::string& sql) { key_test::exec(*backend_, sql); }

  std::shared_ptr<SqliteBackend> backend_;
};

// The second case breaks both rules at once, limit 10001 and version V1, and expects the limit's
// message. That pins the order of the two checks. Both ends of the range, 1 and 10000, must be
// accepted even though the store holds no trace.
TEST_F(TraceReadsTest, PageRequestsAreCheckedLimitFirst) {
  // The version is compared with its case, so V1 is refused although v1 is the supported word.
  const TraceCursor upper{"V1", base::Instant{}, "t"};
  // An empty version is refused like another unknown one, and its message shows two spaces in a
  // row where the version would stand.
  const TraceCursor empty{"", base::Instant{}, "t"};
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
      // Reached only when the read did not throw. A case that names an expected kind therefore
      // fails here, and one without a kind passes.
      EXPECT_FALSE(c.kind) << "accepted";
    } catch (const ReadError& error) {
      // An error in a case that should be accepted stops here with its text. The assertion also
      // guards the dereference of c.kind on the next line.
      ASSERT_TRUE(c.kind) << error.what();
      EXPECT_EQ(error.kind(), *c.kind);
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

// Three traces cover both sort keys: a is older, while b and c start at the same instant,
// 00:00:05.5, and are ordered by id. With limit 2 the pages are c, b and then a.
TEST_F(TraceReadsTest, PagesRunNewestFirstAndAFullPageCarriesACursor) {
  add("a", "2025-01-01T00:00:00Z");
  add("b", "2025-01-01T00:00:05.5Z");
  add("c", "2025-01-01T00:00:05.5Z");  // ties with b: the larger id first

  // The page boundary falls after the tie, so the cursor has to carry the id as well as the time.
  // The start time alone would not say which of the traces at 00:00:05.5 were already returned.
  auto [first, cursor] = page(std::nullopt, 2);
  EXPECT_EQ(first, (std::vector<std::string>{"c", "b"}));
  ASSERT_FALSE(cursor.is_null());
  EXPECT_EQ(member(cursor, "version").as_string(), "v1");
  EXPECT_EQ(member(cursor, "last_trace_id").as_string(), "b");
  // The cursor is rebuilt from the returned text, as a client would do it, so this also checks
  // that last_started_at can be parsed and used to resume.
  const TraceCursor next{"v1", base::parse_rfc3339(member(cursor, "last_started_at").as_string()),
                         "b"};
  auto [second, after] = page(next, 2);
  EXPECT_EQ(second, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(after.is_null()) << "a short page ends the listing";

  // Exactly `limit` items carry a cursor even when nothing follows; that cursor's page is empty.
  auto [all, full] = page(std::nullopt, 3);
  // Three traces with limit 3 fill the page exactly, so a cursor comes back although it leads
  // nowhere. A client learns that the listing has ended from the empty page that follows.
  EXPECT_EQ(all.size(), 3u);
  ASSERT_FALSE(full.is_null());
  auto [none, end] =
      page(TraceCursor{"v1", base::parse_rfc3339(member(full, "last_started_at").as_string()),
                       member(full, "last_trace_id").as_string()},
           3);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(end.is_null());
}

// Visibility is applied to rows before they are folded into a summary, so one trace can have
// different start times and names for different callers. A trace without a visible row is absent
// from the list and gives no summary.
TEST_F(TraceReadsTest, ReadsSeeOnlyTheCallersRows) {
  // t1 has one row the anonymous caller cannot see: its summary is folded from the others.
  add("t1", "2025-01-01T00:00:00Z", "family", "hidden", "fam-1");
  // This federation row is the only one of t1 that an anonymous caller sees, which makes 00:00:10
  // and "visible" the values of the anonymous summary.
  add("t1", "2025-01-01T00:00:10Z", "federation", "visible");
  add("t2", "2025-01-01T00:00:20Z", "family", "hidden", "fam-1");

  auto [ids, cursor] = page(std::nullopt, 10);
  EXPECT_EQ(ids, std::vector<std::string>{"t1"});

  const std::optional<std::string> t1 =
      get_trace_summary(*backend_, "t1", CallerScope::unauthenticated());
  ASSERT_TRUE(t1);
  const base::json::Value summary = base::json::parse(*t1);
  EXPECT_EQ(member(summary, "agent_name").as_string(), "visible");
  EXPECT_EQ(member(summary, "started_at").as_string(), "2025-01-01T00:00:10Z");
  // A trace that exists but is hidden and a trace that does not exist give the same empty result,
  // so the answer does not tell the caller which of the two it was.
  EXPECT_FALSE(get_trace_summary(*backend_, "t2", CallerScope::unauthenticated()))
      << "no visible row";
  EXPECT_FALSE(get_trace_summary(*backend_, "nope", CallerScope::unauthenticated()));

  CallerScope::Authenticated caller;
  caller.occurrence_key_id = "k-1";
  // The family rows were stored with the target fam-1, so listing that key here is what opens them
  // to this caller. Federation rows remain visible too.
  caller.family_key_ids = {"fam-1"};
  const CallerScope family = CallerScope::of(caller);
  auto [seen, more] = page(std::nullopt, 10, family);
  // t2 started at 00:00:20. With the family row counted, t1 starts at 00:00:00 instead of 00:00:10
  // and still sorts after t2.
  EXPECT_EQ(seen, (std::vector<std::string>{"t2", "t1"}));
  const base::json::Value whole = base::json::parse(*get_trace_summary(*backend_, "t1", family));
  EXPECT_EQ(member(whole, "started_at").as_string(), "2025-01-01T00:00:00Z");
  // The name is an aggregate over the visible rows: "hidden" sorts before "visible", so it wins as
  // soon as the family row is counted.
  EXPECT_EQ(member(whole, "agent_name").as_string(), "hidden") << "MIN over every visible row";
}

// thought_type and thought_depth are supplied only inside the payload of t1 and must come back as
// members of its summary. t2 differs in name and day so that a filter has something to leave out.
TEST_F(TraceReadsTest, FilterAndSummaryColumnsComeThroughTheStatement) {
  add("t1", "2025-01-01T00:00:00Z", "federation", "ann", std::nullopt,
      {{"thought_type", base::json::parse(R"("standard")")},
       {"thought_depth", base::json::parse("2")}});
  add("t2", "2025-01-02T00:00:00Z", "federation", "bob");

  TraceFilter by_name;
  by_name.agent_name = "ann";
  EXPECT_EQ(page(std::nullopt, 10, CallerScope::unauthenticated(), by_name).first,
            std::vector<std::string>{"t1"});
  // The window's bounds are in reverse order, 3 January before 1 January. It must match nothing
  // and raise no error. t2 lies on 2 January, between the bounds, so it would turn up if the read
  // swapped them.
  TraceFilter inverted;
  inverted.time_window = read_query::TimeWindow{base::parse_rfc3339("2025-01-03T00:00:00Z"),
                                                base::parse_rfc3339("2025-01-01T00:00:00Z")};
  EXPECT_TRUE(page(std::nullopt, 10, CallerScope::unauthenticated(), inverted).first.empty());

  const base::json::Value summary =
      base::json::parse(*get_trace_summary(*backend_, "t1", CallerScope::unauthenticated()));
  EXPECT_EQ(member(summary, "thought_type").as_string(), "standard");
  // A JSON number is compared through its text, so the depth must come back as the digits 2 and
  // not as 2.0.
  EXPECT_EQ(member(summary, "thought_depth").as_number().text, "2");
}

// Each failure message starts with the read's name and the step that failed, so one broken store
// yields different labels: row for the listing, query for the single summary, and prepare once the
// table is gone.
TEST_F(TraceReadsTest, StatementFailuresCarryTheirStepLabel) {
  add("t1", "2025-01-01T00:00:00Z");
  // The row type holds the level as an enum, so an unknown word can only get in through SQL.
  exec("UPDATE trace_events SET trace_level = 'bogus'");
  // Returns the message so that several reads can share one check of the error kind. If nothing is
  // thrown, the text "no error" makes the prefix checks below fail and shows up in their output.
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
  // rfind with position 0 tests only the start of the text, so a result of 0 means that the
  // message begins with this label.
  EXPECT_EQ(row_error.rfind("list_trace_summaries row: ", 0), 0u) << row_error;
  EXPECT_NE(row_error.find("unknown trace_level: bogus"), std::string::npos) << row_error;
  const std::string one =
      backend_text([&] { get_trace_summary(*backend_, "t1", CallerScope::unauthenticated()); });
  EXPECT_EQ(one.rfind("get_trace_summary query: ", 0), 0u) << one;

  // The table goes last, because without it no statement can be prepared and the row failures
  // above could not be reached.
  exec("DROP TABLE trace_events");
  const std::string prepare = backend_text([&] { page(std::nullopt, 10); });
  EXPECT_EQ(prepare.rfind("list_trace_summaries prepare: no such table", 0), 0u) << prepare;
  const std::string prepare_one =
      backend_text([&] { get_trace_summary(*backend_, "t1", CallerScope::unauthenticated()); });
  EXPECT_EQ(prepare_one.rfind("get_trace_summary prepare: no such table", 0), 0u) << prepare_one;
}

// The detail reads: a fixture whose trace has two events written latest first, with scrub
// fields that differ between them, and LLM calls stored straight into trace_llm_calls (the
// store writes them through the ingest, which is not under test here).
class SqliteTraceDetailTest : public TraceReadsTest {
 protected:
  // The signature and key id contain the event's own timestamp text, so an envelope shows which
  // event it was taken from. Events of one trace share a thought id here, unlike the rows that
  // add() writes.
  records::TraceEventRow event(const std::string& trace_id, const std::string& ts,
                               records::ReasoningEventType type) {
    records::TraceEventRow row;
    row.trace_id = trace_id;
    row.thought_id = "th-" + trace_id;
    row.event_type = type;
    row.ts = base::parse_rfc3339(ts);
    row.agent_id_hash = "agent";
    row.signature = "sig-" + ts;
    row.signing_key_id = "key-" + ts;
    row.schema_version = "2.7.0";
    row.cohort_scope = "federation";
    return row;
  }

  void insert(const records::TraceEventRow& row) {
    backend_->run_writer_task([&](Connection& db) { insert_trace_events(db, std::vector{row}); });
  }

  // One LLM call of `trace_id`; `columns` and `values` add to the required ones.
  void call(const std::string& trace_id, const std::string& ts, const std::string& columns = "",
            const std::string& values = "") {
    // The extra text is pasted in directly behind the fixed columns, so `columns` and `values`
    // must both start with a comma, agree in number and order, and quote their own strings. A call
    // meant to read cleanly also needs duration_ms and status, which are left out here so that
    // tests can choose them.
    exec(
        "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_type, "
        "parent_attempt_index, attempt_index, ts, handler_name, service_name" +
        columns + ") VALUES ('" + trace_id + "', 'th-" + trace_id + "', 'DMA_RESULTS', 1, 2, '" +
        ts + "', 'handler', 'svc'" + values + ")");
  }

  std::optional<base::json::Value> detail(
      const std::string& trace_id, const CallerScope& scope = CallerScope::unauthenticated()) {
    // No value means that the trace is unknown or hidden from the caller. A read that breaks
    // throws instead, so the two outcomes stay apart.
    const std::optional<std::string> text = get_trace_detail(*backend_, trace_id, scope);
    if (!text) return std::nullopt;
    return base::json::parse(*text);
  }

  // The read_backend message of a detail read that must fail.
  std::string failure(const std::string& trace_id) {
    // The exact message is returned for comparison. A detail read that succeeds or finds nothing
    // yields "no error", which matches none of the expected texts.
    try {
      get_trace_detail(*backend_, trace_id, CallerScope::unauthenticated());
    } catch (const ReadError& error) {
      EXPECT_EQ(error.kind(), ReadError::Kind::kBackend);
      return error.what();
    }
    return "no error";
  }
};

// Later events and later calls are stored before earlier ones, so ascending output cannot come
// from insertion order. The checks search the raw text, because parsing it first would hide member
// order and number format.
TEST_F(SqliteTraceDetailTest, ReconstructsTheTraceFromItsEarliestEventOnward) {
  records::TraceEventRow late =
      event("t1", "2025-01-01T10:05:00Z", records::ReasoningEventType::ActionResult);
  late.scrub_key_id = "scrub-late";
  late.scrub_signature = "ss-late";
  late.pii_scrubbed = true;
  late.step_point = "act";
  late.attempt_index = 3;
  // The inner object is written with z before y and must come out as y, z. Sorting only the
  // top-level keys would not be enough.
  late.payload = {{"b", base::json::parse("1")}, {"a", base::json::parse(R"({"z":1,"y":2})")}};
  records::TraceEventRow early =
      event("t1", "2025-01-01T10:00:00.5Z", records::ReasoningEventType::ThoughtStart);
  early.scrub_key_id = "scrub-early";
  insert(late);
  insert(early);
  // Only the columns a clean read needs, plus the model, are given. The other optional members
  // must still be written, as null.
  call("t1", "2025-01-01T10:04:00+00:00", ", duration_ms, status, model",
       ", 1.5, 'timeout', 'm-2'");
  // The parent id 9007199254740993 is 2^53 + 1, which a double cannot hold: passing through one
  // would turn the last digit into 2. The duration is given as the integer 250 and must be written
  // as 250.0.
  call("t1", "2025-01-01T10:01:00+00:00",
       ", task_id, parent_event_id, duration_ms, status, model, base_url, response_model, "
       "prompt_tokens, completion_tokens, prompt_bytes, completion_bytes, cost_usd, error_class, "
       "attempt_count, retry_count, prompt_hash, prompt, response_text",
       ", 'task', 9007199254740993, 250, 'model_not_available', 'm-1', 'http://u', 'r-1', 10, "
       "20, 30, 40, 0.25, 'E', 1, 0, 'h', 'p', 'out'");
  // This call belongs to another trace, and its time lies between the two calls of t1, so it would
  // break the expected array if the read did not select by trace id.
  call("t2", "2025-01-01T10:02:00+00:00", ", duration_ms, status", ", 1, 'ok'");

  const std::optional<std::string> text =
      get_trace_detail(*backend_, "t1", CallerScope::unauthenticated());
  ASSERT_TRUE(text);
  const base::json::Value json = base::json::parse(*text);
  std::vector<std::string> keys;
  // Iteration follows the object's own order, so the comparison below checks the order of the four
  // top-level members as well as their names.
  for (const auto& [key, value] : json.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "components", "llm_calls", "envelope"}));
  EXPECT_EQ(member(member(json, "summary"), "trace_id").as_string(), "t1");

  // Components by ascending ts, each with its five members in order; payload keys sorted at
  // every depth.
  const std::string components =
      R"("components":[{"step_point":null,"event_type":"THOUGHT_START","attempt_index":0,)"
      R"("ts":"2025-01-01T10:00:00.500Z","payload":{}},{"step_point":"act","event_type":)"
      R"("ACTION_RESULT","attempt_index":3,"ts":"2025-01-01T10:05:00Z","payload":{"a":)"
      R"({"y":2,"z":1},"b":1}}])";
  // The search covers the whole array in one piece, so an extra component or a changed member
  // order fails it. The half second is expected as .500 and the full minute without a fraction.
  EXPECT_NE(text->find(components), std::string::npos) << *text;

  // LLM calls of this trace only, by ascending ts, every member written (absent ones as null),
  // a 64-bit parent id with all its digits.
  const std::string calls =
      R"("llm_calls":[{"trace_id":"t1","thought_id":"th-t1","task_id":"task",)"
      R"("parent_event_id":9007199254740993,"parent_event_type":"DMA_RESULTS",)"
      R"("parent_attempt_index":1,"attempt_index":2,"ts":"2025-01-01T10:01:00Z",)"
      R"("duration_ms":250.0,"handler_name":"handler","service_name":"svc","model":"m-1",)"
      R"("base_url":"http://u","response_model":"r-1","prompt_tokens":10,)"
      R"("completion_tokens":20,"prompt_bytes":30,"completion_bytes":40,"cost_usd":0.25,)"
      R"("status":"model_not_available","error_class":"E","attempt_count":1,"retry_count":0,)"
      R"("prompt_hash":"h","prompt":"p","response_text":"out"},{"trace_id":"t1",)"
      R"("thought_id":"th-t1","task_id":null,"parent_event_id":null,"parent_event_type":)"
      R"("DMA_RESULTS","parent_attempt_index":1,"attempt_index":2,"ts":"2025-01-01T10:04:00Z",)"
      R"("duration_ms":1.5,"handler_name":"handler","service_name":"svc","model":"m-2",)"
      R"("base_url":null,"response_model":null,"prompt_tokens":null,"completion_tokens":null,)"
      R"("prompt_bytes":null,"completion_bytes":null,"cost_usd":null,"status":"timeout",)"
      R"("error_class":null,"attempt_count":null,"retry_count":null,"prompt_hash":null,)"
      R"("prompt":null,"response_text":null}])";
  // The stored times end in +00:00 and are expected with Z, so the read parses and rewrites them
  // instead of copying the column.
  EXPECT_NE(text->find(calls), std::string::npos) << *text;

  // The envelope is the earliest event's, its empty members null but present.
  const std::string envelope =
      R"("envelope":{"signature":"sig-2025-01-01T10:00:00.5Z","signature_key_id":)"
      R"("key-2025-01-01T10:00:00.5Z","original_content_hash":null,"scrub_signature":null,)"
      R"("scrub_key_id":"scrub-early","scrub_timestamp":null,"pii_scrubbed":false}})";
  // The late event has a scrub signature and pii_scrubbed set, while the envelope shows null and
  // false. Its members thus come from one event and are not merged. The closing braces also show
  // that the envelope ends the document.
  EXPECT_NE(text->find(envelope), std::string::npos) << *text;
}

// The summary acts as the gate: if the caller sees at least one row, the detail is built from the
// entire trace. The trace "mixed" has one hidden and one visible row, and "secret" has only a
// hidden one.
TEST_F(SqliteTraceDetailTest, VisibilityIsDecidedByTheSummary) {
  records::TraceEventRow hidden =
      event("mixed", "2025-01-01T00:00:00Z", records::ReasoningEventType::ThoughtStart);
  hidden.cohort_scope = "family";
  hidden.cohort_target_id = "fam-1";
  insert(hidden);
  insert(event("mixed", "2025-01-01T00:01:00Z", records::ReasoningEventType::ActionResult));
  records::TraceEventRow secret =
      event("secret", "2025-01-01T00:00:00Z", records::ReasoningEventType::ThoughtStart);
  secret.cohort_scope = "family";
  secret.cohort_target_id = "fam-1";
  insert(secret);
  // The call has no scope of its own. It becomes readable through the trace's event row, as the
  // authenticated read at the end shows.
  call("secret", "2025-01-01T00:00:30+00:00", ", duration_ms, status", ", 1, 'ok'");

  EXPECT_FALSE(detail("nope")) << "unknown trace";
  EXPECT_FALSE(detail("secret")) << "no row visible to an anonymous caller";

  // Once the trace's summary is visible, the detail holds every event row of the trace, and a
  // trace without LLM calls has an empty list.
  const std::optional<base::json::Value> mixed = detail("mixed");
  ASSERT_TRUE(mixed);
  // The anonymous caller sees one row of this trace, yet gets two components.
  EXPECT_EQ(member(*mixed, "components").as_array().size(), 2u);
  EXPECT_TRUE(member(*mixed, "llm_calls").as_array().empty());
  EXPECT_EQ(member(member(*mixed, "envelope"), "signature").as_string(), "sig-2025-01-01T00:00:00Z")
      << "the envelope comes from the earliest row, visible or not";

  CallerScope::Authenticated caller;
  caller.occurrence_key_id = "k-1";
  caller.family_key_ids = {"fam-1"};
  const std::optional<base::json::Value> seen = detail("secret", CallerScope::of(caller));
  ASSERT_TRUE(seen);
  EXPECT_EQ(member(*seen, "llm_calls").as_array().size(), 1u);
}

// Every case starts from the same clean call and changes one column, so a failure can come only
// from that change. The largest u32, 4294967295, must pass and 4294967296 must fail. An unknown
// status word is reported at index 0, while a missing status is reported at its position in the
// select, 19.
TEST_F(SqliteTraceDetailTest, StoredLlmCallValuesAreReadByTheirRules) {
  insert(event("t1", "2025-01-01T00:00:00Z", records::ReasoningEventType::ThoughtStart));
  const struct {
    const char* name;
    const char* change;  // applied to a stored call that reads cleanly
    const char* member;
    const char* expected;  // the member's JSON text, or the failure's text when `fails`
    bool fails;
  } cases[] = {
      // A word or number the row cannot hold as stored fails it, as on PostgreSQL.
      {"unknown parent type", "parent_event_type = 'nonsense'", "",
       "get_trace_detail llm row: Conversion error from type Text at index: 4, unknown "
       "parent_event_type in trace_llm_calls: nonsense",
       true},
      {"negative attempt", "attempt_index = -1", "",
       "get_trace_detail llm row: Conversion error from type Integer at index: 6, attempt_index "
       "-1 negative",
       true},
      {"attempt above u32", "parent_attempt_index = 4294967296", "",
       "get_trace_detail llm row: Conversion error from type Integer at index: 5, "
       "parent_attempt_index 4294967296 exceeds u32",
       true},
      {"the largest attempt", "parent_attempt_index = 4294967295", "parent_attempt_index",
       "4294967295", false},
      {"integer duration", "duration_ms = 250", "duration_ms", "250.0", false},
      {"status word in capitals", "status = 'OK'", "",
       "get_trace_detail llm row: Conversion error from type Text at index: 0, unknown llm_call "
       "status: OK",
       true},
      {"missing duration", "duration_ms = NULL", "",
       "get_trace_detail llm row: Invalid column type Null at index: 8, name: duration_ms", true},
      {"missing status", "status = NULL", "",
       "get_trace_detail llm row: Invalid column type Null at index: 19, name: status", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied first, so the UPDATE without a WHERE clause touches one row and at(0)
    // below is the row just changed.
    exec("DELETE FROM trace_llm_calls");
    call("t1", "2025-01-01T00:00:01+00:00", ", duration_ms, status", ", 1.5, 'ok'");
    exec(std::string("UPDATE trace_llm_calls SET ") + c.change);
    if (c.fails) {
      // The complete message is compared, so the step label, the storage type, the column index
      // and the wording are all fixed by the table above.
      EXPECT_EQ(failure("t1"), c.expected);
      continue;
    }
    const std::optional<base::json::Value> json = detail("t1");
    ASSERT_TRUE(json);
    const base::json::Value& row = member(*json, "llm_calls").as_array().at(0);
    // Comparing the JSON text keeps 250.0 apart from 250, which a comparison of numeric values
    // would not.
    EXPECT_EQ(base::json::write_compact(member(row, c.member)), c.expected);
  }

  // A ts that does not read as RFC 3339 reads as the time of the read.
  exec("DELETE FROM trace_llm_calls");
  call("t1", "yesterday", ", duration_ms, status", ", 1, 'ok'");
  // Taken before the read, so a substituted time cannot be earlier than this instant.
  const base::Instant before = base::Instant::now();
  const std::optional<base::json::Value> json = detail("t1");
  ASSERT_TRUE(json);
  const base::Instant read_ts =
      base::parse_rfc3339(member(member(*json, "llm_calls").as_array().at(0), "ts").as_string());
  EXPECT_GE(read_ts, before);
}

// The breakages run from the last steps of the detail read towards the first. Each new one stops
// the read earlier than the damage already done, so dropped tables need not be restored between
// checks. The order shown is summary, then components, then LLM calls.
TEST_F(SqliteTraceDetailTest, StatementFailuresCarryTheirStepLabel) {
  insert(event("t1", "2025-01-01T00:00:00Z", records::ReasoningEventType::ThoughtStart));
  call("t1", "2025-01-01T00:00:01+00:00", ", duration_ms, status", ", 1, 'ok'");
  const auto starts = [](const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
  };

  // The event type is matched with its case. The lower-case word passes the summary step and fails
  // only when the components are decoded.
  exec("UPDATE trace_events SET event_type = 'thought_start'");
  std::string text = failure("t1");
  EXPECT_TRUE(starts(text, "get_trace_detail components row: ")) << text;
  EXPECT_NE(text.find("thought_start"), std::string::npos) << text;
  // The word has to be restored, because the components are read before the LLM calls and would
  // hide the missing table of the next check.
  exec("UPDATE trace_events SET event_type = 'THOUGHT_START'");

  exec("DROP TABLE trace_llm_calls");
  text = failure("t1");
  EXPECT_TRUE(starts(text, "get_trace_detail llm prepare: no such table")) << text;

  // The components statement needs this table but the summary does not, so the failure moves to
  // the components step. trace_llm_calls is still missing and is no longer reached.
  exec("DROP TABLE trace_thought_signatures");
  text = failure("t1");
  EXPECT_TRUE(starts(text, "get_trace_detail components prepare: no such table")) << text;

  // The level breaks the summary, which runs first, so neither of the missing tables is reported
  // any more.
  exec("UPDATE trace_events SET trace_level = 'bogus'");
  text = failure("t1");
  EXPECT_TRUE(starts(text, "get_trace_detail summary: ")) << text;
  EXPECT_NE(text.find("unknown trace_level: bogus"), std::string::npos) << text;

  exec("DROP TABLE trace_events");
  text = failure("t1");
  EXPECT_TRUE(starts(text, "get_trace_detail summary prepare: no such table")) << text;
}

}  // namespace
}  // namespace fenra::store::sqlite
