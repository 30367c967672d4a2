// The trace detail read on PostgreSQL against the server that scripts/with-postgres starts
// (FENRA_TEST_POSTGRES_URL), each test in a database of its own; the same trace read through
// the SQLite detail must come out the same.

#include "fenra/store/postgres/trace_detail.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite/tests/keys_test_rows.hpp"
#include "store/tests/trace_test_events.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/trace_insert.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"

namespace fenra::store::postgres {
namespace {

using read_query::CallerScope;
using read_query::ReadError;
using records::ReasoningEventType;
using records::TraceEventRow;

// The result refers into `object`, which must outlive it, so callers parse into a named value
// first. Throwing on a missing member fails the test with the member's name instead of
// dereferencing null.
const base::json::Value& member(const base::json::Value& object, std::string_view key) {
  const base::json::Value* found = object.find(key);
  if (found == nullptr) throw std::runtime_error("missing member " + std::string(key));
  return *found;
}

// The three LLM calls every test stores for trace-1 (and one of another trace), written as
// column list and values; the same SQL text serves both stores.
const char* const kCalls[] = {
    "('trace-1', 'th-1', NULL, NULL, 'DMA_RESULTS', 0, 1, '2025-01-01T10:04:00+00:00', 1.5, "
    "'h', 'svc', 'm-2', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'timeout', NULL, NULL, NULL, "
    "NULL, NULL, NULL)",
    "('trace-1', 'th-1', 'task', 9007199254740993, 'ACTION_RESULT', 2, 0, "
    "'2025-01-01T10:01:00+00:00', 250, 'h', 'svc', 'm-1', 'http://u', 'r-1', 10, 20, 30, 40, "
    "0.25, 'ok', 'E', 1, 0, 'ph', 'p', 'out')",
    "('trace-2', 'th-9', NULL, NULL, 'DMA_RESULTS', 0, 0, '2025-01-01T10:02:00+00:00', 1, 'h', "
    "'svc', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'ok', NULL, NULL, NULL, NULL, NULL, "
    "NULL)",
};
// The columns stand in the order of the values in kCalls, so a change to one needs the same change
// in the other. The string opens with a space and ends in VALUES so that it fits between either
// store's table name and a row.
constexpr const char* kCallColumns =
    " (trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
    "attempt_index, ts, duration_ms, handler_name, service_name, model, base_url, "
    "response_model, prompt_tokens, completion_tokens, prompt_bytes, completion_bytes, "
    "cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, prompt, "
    "response_text) VALUES ";

// trace-1: a late event written first, an earliest event with its own scrub fields, and one
// event the anonymous caller may not see.
std::vector<TraceEventRow> trace_events() {
  // Returned first though it is the latest of its trace, so a reader that relied on insertion
  // order would put it in the wrong place.
  TraceEventRow late = store::test::trace_test_event("th-1", ReasoningEventType::ActionResult,
                                                     "2025-01-01T10:05:00Z");
  late.scrub_key_id = "scrub-late";
  late.pii_scrubbed = true;
  // No other event here is given a step point, so the later tests' UPDATE statements pick out this
  // row by it.
  late.step_point = "act";
  late.attempt_index = 3;
  // The keys are out of order at both levels, "b" before "a" and "z" before "y", so the output
  // shows whether each level is sorted.
  late.payload = {{"b", base::json::parse("1")}, {"a", base::json::parse(R"({"z":1,"y":2})")}};
  TraceEventRow early = store::test::trace_test_event("th-1", ReasoningEventType::ThoughtStart,
                                                      "2025-01-01T10:00:00.5Z");
  // These values differ from the late event's, so the envelope in the output tells which row it
  // was taken from.
  early.scrub_key_id = "scrub-early";
  early.signing_key_id = "early-key";
  early.original_content_hash = "och";
  TraceEventRow hidden =
      store::test::trace_test_event("th-1", ReasoningEventType::DmaResults, "2025-01-01T10:03:00Z");
  // Family scope hides this one row from an anonymous caller while the rest of trace-1 stays
  // visible, which separates what makes a trace readable from what is then listed in it.
  hidden.cohort_scope = "family";
  hidden.cohort_target_id = "fam-1";
  TraceEventRow secret = store::test::trace_test_event("th-s", ReasoningEventType::ThoughtStart,
                                                       "2025-01-01T10:00:00Z");
  // The only event of its trace, so an anonymous caller has no visible row there at all.
  secret.trace_id = "secret";
  secret.cohort_scope = "family";
  secret.cohort_target_id = "fam-1";
  return {late, early, hidden, secret};
}

// Gives each test a migrated database of its own, with two ways in: the backend's pool, which the
// code under test reads through, and a separate connection for raw SQL, which can put rows into
// states that the insert path would not produce.
class PostgresTraceDetailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    scratch_ = std::make_unique<test::ScratchDatabase>("fenra_td");
    backend_ = PostgresBackend::open(scratch_->url(), 4);
    base::log::Capture quiet;  // the phase logs every migration it applies
    run_migrations(*backend_);
    connection_ = std::make_unique<PgConnection>(scratch_->connect());
  }
  // Also runs when SetUp stopped early; resetting a pointer that was not yet filled does nothing.
  void TearDown() override {
    connection_.reset();
    backend_.reset();  // its connections close before the database goes
    scratch_.reset();
  }

  // Events go through the store's own insert, the calls through plain SQL. Both are committed
  // before a test reads, since the reads use other connections than exec does.
  void store_trace() {
    insert_trace_events(backend_->pool(), trace_events());
    for (const char* values : kCalls) {
      exec(std::string("INSERT INTO fenralens.trace_llm_calls") + kCallColumns + values);
    }
  }
  void exec(const std::string& sql) { connection_->exec_script(sql); }

  // Reads as an anonymous caller unless a scope is given, so the visibility rules apply by
  // default.
  std::optional<std::string> detail(const std::string& trace_id,
                                    const CallerScope& scope = CallerScope::unauthenticated()) {
    return get_trace_detail(backend_->pool(), scope, trace_id);
  }
  // Returns the message of the failed read and checks that it is a backend error. A read that
  // succeeds gives "no error", which matches none of the expected texts and so shows up as a
  // mismatch.
  std::string failure(const std::string& trace_id) {
    try {
      detail(trace_id);
    } catch (const ReadError& error) {
      EXPECT_EQ(error.kind(), ReadError::Kind::kBackend);
      return error.what();
    }
    return "no error";
  }

  std::unique_ptr<test::ScratchDatabase> scratch_;
  std::shared_ptr<PostgresBackend> backend_;
  std::unique_ptr<PgConnection> connection_;
};

// Stores the same events and calls in both databases, then compares the answers part by part. The
// summaries are left out of the loop because they hold instants that differ between the stores;
// only the start time is compared there.
TEST_F(PostgresTraceDetailTest, ReadsTheSameDetailAsTheSqliteStore) {
  store_trace();
  std::shared_ptr<sqlite::SqliteBackend> lite = sqlite::key_test::memory_store();
  lite->run_writer_task(
      [&](sqlite::Connection& db) { sqlite::insert_trace_events(db, trace_events()); });
  for (const char* values : kCalls) {
    sqlite::key_test::exec(*lite,
                           std::string("INSERT INTO trace_llm_calls") + kCallColumns + values);
  }

  const std::optional<std::string> pg = detail("trace-1");
  const std::optional<std::string> sq =
      sqlite::get_trace_detail(*lite, "trace-1", CallerScope::unauthenticated());
  ASSERT_TRUE(pg);
  ASSERT_TRUE(sq);
  const base::json::Value pg_json = base::json::parse(*pg);
  const base::json::Value sq_json = base::json::parse(*sq);
  // Every event row of the visible trace, the hidden one included, oldest first.
  EXPECT_EQ(member(pg_json, "components").as_array().size(), 3u);
  // Two of the three stored calls belong to trace-1; a third would mean that the trace-2 call had
  // leaked in.
  EXPECT_EQ(member(pg_json, "llm_calls").as_array().size(), 2u);
  for (const char* part : {"components", "llm_calls", "envelope"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(base::json::write_compact(member(pg_json, part)),
              base::json::write_compact(member(sq_json, part)));
  }
  // The summary is the visible rows' on both (admission instants are each store's own).
  EXPECT_EQ(member(member(pg_json, "summary"), "started_at").as_string(),
            "2025-01-01T10:00:00.500Z");
  // The earliest visible event is at 10:00:00.5, and its half second is written with three digits.
  EXPECT_EQ(member(member(sq_json, "summary"), "started_at").as_string(),
            "2025-01-01T10:00:00.500Z");

  // The text itself: member orders, the earliest row's envelope, sorted payload keys.
  EXPECT_EQ(pg->rfind(R"({"summary":{"trace_id":"trace-1",)", 0), 0u) << *pg;
  // The envelope is the earliest event's: "early-key", "scrub-early" and an unset scrub flag.
  // Taking the first row inserted would give "scrub-late" and true instead.
  EXPECT_NE(pg->find(R"("envelope":{"signature":"c2lnbmF0dXJl","signature_key_id":"early-key",)"
                     R"("original_content_hash":"och","scrub_signature":null,"scrub_key_id":)"
                     R"("scrub-early","scrub_timestamp":null,"pii_scrubbed":false}})"),
            std::string::npos)
      << *pg;
  // An instant on a whole second is written without a fraction, unlike the summary's ".500Z".
  EXPECT_NE(pg->find(R"("step_point":"act","event_type":"ACTION_RESULT","attempt_index":3,)"
                     R"("ts":"2025-01-01T10:05:00Z","payload":{"a":{"y":2,"z":1},"b":1}})"),
            std::string::npos)
      << *pg;
  // This id is 2^53 + 1, which a double cannot hold; a detour through floating point would print
  // 9007199254740992.
  EXPECT_NE(pg->find(R"("parent_event_id":9007199254740993,"parent_event_type":"ACTION_RESULT")"),
            std::string::npos)
      << *pg;
}

// A trace that does not exist and one the caller may not see give the same empty result, so the
// answer does not reveal that the second exists.
TEST_F(PostgresTraceDetailTest, UnknownAndInvisibleTracesReadAsNone) {
  store_trace();
  EXPECT_FALSE(detail("nope"));
  EXPECT_FALSE(detail("secret")) << "no row visible to an anonymous caller";

  CallerScope::Authenticated caller;
  caller.occurrence_key_id = "k-1";
  // Matches the secret event's cohort_target_id, which makes its row visible to this caller.
  caller.family_key_ids = {"fam-1"};
  const std::optional<std::string> seen = detail("secret", CallerScope::of(caller));
  ASSERT_TRUE(seen);
  // No call is stored for this trace; the list must still be present and empty, not left out or
  // null.
  EXPECT_NE(seen->find(R"("llm_calls":[])"), std::string::npos) << *seen;
}

// Breaks one stored value at a time and checks how the read reports it. Only the payload that is
// valid JSON but no object is tolerated; each change in the table makes the whole read fail
// instead of dropping the bad row.
TEST_F(PostgresTraceDetailTest, RowsTheIngestWouldNotWriteFailTheRead) {
  store_trace();
  // A payload that is not a JSON object reads as {} without an error.
  exec("UPDATE fenralens.trace_events SET payload = '[1, 2]' WHERE step_point = 'act'");
  const std::optional<std::string> read = detail("trace-1");
  ASSERT_TRUE(read);
  EXPECT_NE(read->find(R"("ts":"2025-01-01T10:05:00Z","payload":{}})"), std::string::npos) << *read;

  // The calls are changed through model 'm-1', the one whose parent fields are filled in. Where
  // the expected text ends in ": ", the rest comes from a lower layer and is not pinned.
  const struct {
    const char* name;
    const char* change;
    const char* expected;  // the failure's text, or its prefix when it ends in ": "
  } cases[] = {
      {"event type in lower case",
       "UPDATE fenralens.trace_events SET event_type = 'thought_start' WHERE step_point IS NULL "
       "AND event_type = 'THOUGHT_START'",
       "event row decode: unknown event_type in trace_events row: thought_start"},
      {"signature missing",
       "UPDATE fenralens.trace_events SET signature = NULL WHERE step_point = 'act'",
       "event row decode: decode column signature: "},
      {"unknown status",
       "UPDATE fenralens.trace_llm_calls SET status = 'error' WHERE model = 'm-1'",
       "unknown llm_call status: error"},
      {"status missing", "UPDATE fenralens.trace_llm_calls SET status = NULL WHERE model = 'm-1'",
       "decode column status: "},
      {"unknown parent type",
       "UPDATE fenralens.trace_llm_calls SET parent_event_type = 'nonsense' WHERE model = 'm-1'",
       "unknown parent_event_type in trace_llm_calls: nonsense"},
      {"negative parent attempt",
       "UPDATE fenralens.trace_llm_calls SET parent_attempt_index = -1 WHERE model = 'm-1'",
       "parent_attempt_index -1 negative"},
      {"calls table gone", "DROP TABLE fenralens.trace_llm_calls", "get_trace_detail llm_calls: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh rows, or the damage of the one before would be reported again.
    // The case that drops the calls table has to stay last, because the next DELETE from that
    // table would fail.
    exec("DELETE FROM fenralens.trace_events");
    exec("DELETE FROM fenralens.trace_llm_calls");
    store_trace();
    exec(c.change);
    const std::string text = failure("trace-1");
    const std::string expected = c.expected;
    if (expected.ends_with(": ")) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
  }
}

}  // namespace
}  // namespace fenra::store::postgres
