/*
 * Checks the batch insert of trace events by running it against migrated in-memory databases and
 * reading the stored rows back. A test builds rows from a shared fixture, changes the fields it
 * cares about, inserts them in one or more batches, then compares the returned inserted and
 * conflicting counts and the column text. Later batches see what earlier ones left on the same
 * connection, which is how re-sent rows, first-wins signatures and rising admission stamps are
 * exercised. Seed rows that the insert would not produce itself are written with plain SQL first.
 */
#include "fenra/store/sqlite/trace_insert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "store/tests/trace_test_events.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {
namespace {

using records::ReasoningEventType;
using records::TraceEventRow;

Connection migrated_database() {
  Connection db = Connection::open(":memory:", kWriterOpenFlags);
  db.execute_batch("PRAGMA foreign_keys = ON;");
  base::log::Capture quiet;  // the runner logs every migration it applies
  run_sqlite_migrations(db);
  return db;
}

// Payload members are given as JSON source text so that the spelling of a number, such as 1.50 or
// 1e3, reaches the row; a C++ double would lose it.
base::json::Value json(std::string_view text) { return base::json::parse(text); }

// Rows built here share the fixture's agent and trace ids, so two rows with the same thought, type
// and time collide on the dedup key unless a test changes another key field.
TraceEventRow event(std::string thought_id, ReasoningEventType type, std::string ts) {
  return store::test::trace_test_event(std::move(thought_id), type, std::move(ts));
}

std::int64_t count(Connection& db, std::string_view table) {
  // A table name cannot be a bound parameter, so it is spliced into the SQL; callers pass
  // literals. COUNT(*) yields one row even for an empty table, which is why the step result is not
  // checked.
  Statement s = db.prepare_uncached(std::string("SELECT COUNT(*) FROM ") + std::string(table));
  s.step();
  return s.column_int64(0);
}

// One column of the single trace_events row of `thought_id`, NULL as none.
std::optional<std::string> column(Connection& db, std::string_view name,
                                  std::string_view thought_id = "thought-1") {
  // The cast lets integers, reals and text be compared as strings, so 0.25 reads as "0.25", while
  // NULL stays NULL and comes back as nullopt. The column name is spliced in because identifiers
  // cannot be bound.
  Statement s = db.prepare_uncached("SELECT CAST(" + std::string(name) +
                                    " AS TEXT) FROM trace_events WHERE thought_id = ?1");
  s.bind(1, thought_id);
  // Only the first match is read, so a thought id must name one row for the result to be
  // meaningful. A missing row is recorded as a test failure here.
  EXPECT_TRUE(s.step());
  return s.column_optional_text(0);
}

TEST(TraceDedupShardKey, MatchesFnv1aOverTheKeyColumns) {
  // Expected values from an independent FNV-1a 64 over the same byte layout.
  struct Case {
    const char* agent;
    const char* trace;
    const char* thought;
    ReasoningEventType type;
    // The attempts cover zero, the largest 32-bit value and 258, which is 0x0102: its two low
    // bytes differ, so the order in which the integer's bytes are hashed matters to the result.
    std::uint32_t attempt;
    int shard;
  };
  const Case cases[] = {
      {"agent-hash-1", "trace-1", "thought-1", ReasoningEventType::ThoughtStart, 0, 37},
      {"agent-hash-1", "trace-1", "thought-1", ReasoningEventType::ActionResult, 3, 24},
      {"", "", "", ReasoningEventType::Unknown, 4294967295u, 27},
      {"a", "b", "c", ReasoningEventType::LlmCall, 258, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trace_dedup_shard_key(c.agent, c.trace, c.thought, c.type, c.attempt), c.shard)
        << c.agent << "/" << c.trace << "/" << c.thought << "/" << c.attempt;
  }
}

TEST(InsertTraceEvents, EmptyBatchTouchesNothing) {
  // No schema at all: an empty batch must not even read.
  Connection db = Connection::open(":memory:", kWriterOpenFlags);
  EXPECT_EQ(insert_trace_events(db, {}), (TraceInsertCounts{0, 0}));
  // An empty batch must also leave no transaction open on the connection.
  EXPECT_FALSE(db.in_transaction());
}

TEST(InsertTraceEvents, StoresEveryColumnInItsWireForm) {
  Connection db = migrated_database();
  TraceEventRow row =
      event("thought-1", ReasoningEventType::ActionResult, "2025-03-04T05:06:07.120Z");
  row.task_id = "task-9";
  row.attempt_index = 3;
  // The members are given out of order on purpose. The stored text has them sorted by key, in the
  // nested object too, and 1.50 keeps its trailing zero, so the number's source text survives.
  row.payload = {{"zeta", json("1.50")},
                 {"alpha", json(R"({"b":1,"a":[true,null]})")},
                 {"audit_sequence_number", json("42")},
                 {"audit_entry_hash", json(R"("ab12")")},
                 {"audit_signature", json(R"("c2ln")")}};
  row.cost_tokens = 1200;
  row.cost_usd = 0.25;
  // Nanoseconds must survive storage: the fraction comes back with all nine digits, whereas the
  // .120 of ts comes back with three.
  row.scrub_timestamp = base::parse_rfc3339("2025-03-04T05:06:08.000123456Z");
  // An explicit false must be stored as 0, distinct from the NULL of a flag that was left unset.
  row.scrub_ner_ran = false;
  row.deployment_domain = "medical";
  row.pqc_key_id = "pqc-key";
  ASSERT_EQ(insert_trace_events(db, std::vector{row}), (TraceInsertCounts{1, 0}));

  EXPECT_EQ(column(db, "ts"), "2025-03-04T05:06:07.120+00:00");
  EXPECT_EQ(column(db, "scrub_timestamp"), "2025-03-04T05:06:08.000123456+00:00");
  EXPECT_EQ(column(db, "event_type"), "ACTION_RESULT");
  EXPECT_EQ(column(db, "trace_level"), "detailed");
  EXPECT_EQ(column(db, "attempt_index"), "3");
  EXPECT_EQ(column(db, "payload"),
            R"({"alpha":{"a":[true,null],"b":1},"audit_entry_hash":"ab12",)"
            R"("audit_sequence_number":42,"audit_signature":"c2ln","zeta":1.50})");
  // The audit members are copied into columns of their own and also remain in the payload text
  // checked above.
  EXPECT_EQ(column(db, "audit_sequence_number"), "42");
  EXPECT_EQ(column(db, "audit_entry_hash"), "ab12");
  EXPECT_EQ(column(db, "audit_signature"), "c2ln");
  EXPECT_EQ(column(db, "cost_llm_calls"), std::nullopt);
  EXPECT_EQ(column(db, "cost_tokens"), "1200");
  EXPECT_EQ(column(db, "cost_usd"), "0.25");
  EXPECT_EQ(column(db, "signature_verified"), "0");
  EXPECT_EQ(column(db, "verification_source"), "persist");
  EXPECT_EQ(column(db, "scrub_ner_ran"), "0");
  EXPECT_EQ(column(db, "deployment_domain"), "medical");
  EXPECT_EQ(column(db, "deployment_region"), std::nullopt);
  EXPECT_EQ(column(db, "pqc_key_id"), "pqc-key");
  // The key is recomputed from the fixture's literal ids and attempt 3, which ties the stored
  // column to the function tested on its own above.
  EXPECT_EQ(column(db, "shard_key"),
            std::to_string(trace_dedup_shard_key("agent-hash-1", "trace-1", "thought-1",
                                                 ReasoningEventType::ActionResult, 3)));
  const std::optional<std::string> admitted = column(db, "admitted_at");
  ASSERT_TRUE(admitted);
  // The admission stamp has its own form, with exactly six fractional digits and a Z suffix,
  // unlike the +00:00 suffix and variable fraction of ts.
  EXPECT_TRUE(std::regex_match(*admitted, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << *admitted;
}

// Rows of one batch whose instants repeat, change, come back and go missing: each row keeps its
// own, never its neighbour's, and all share the batch's admission stamp.
TEST(InsertTraceEvents, EachRowOfABatchKeepsItsOwnInstants) {
  Connection db = migrated_database();
  struct Case {
    const char* thought_id;
    const char* ts;
    std::optional<const char*> scrubbed_at;
  };
  // Rows a and b repeat both instants, c changes ts and has no scrub time, d returns to the first
  // ts with a new scrub time, and e pairs a new ts with the first scrub time. Text carried over
  // from a neighbouring row would therefore show up in one of the columns.
  const std::vector<Case> cases = {
      {"thought-a", "2025-03-04T05:06:07.1Z", "2025-03-04T05:06:09Z"},
      {"thought-b", "2025-03-04T05:06:07.1Z", "2025-03-04T05:06:09Z"},
      {"thought-c", "2025-03-04T05:06:07.25Z", std::nullopt},
      {"thought-d", "2025-03-04T05:06:07.1Z", "2025-03-04T05:06:09.5Z"},
      {"thought-e", "2025-03-04T05:06:08Z", "2025-03-04T05:06:09Z"},
  };
  std::vector<TraceEventRow> rows;
  for (const Case& c : cases) {
    TraceEventRow row = event(c.thought_id, ReasoningEventType::ThoughtStart, c.ts);
    if (c.scrubbed_at) row.scrub_timestamp = base::parse_rfc3339(*c.scrubbed_at);
    rows.push_back(std::move(row));
  }
  ASSERT_EQ(insert_trace_events(db, rows), (TraceInsertCounts{cases.size(), 0}));

  const std::optional<std::string> admitted = column(db, "admitted_at", "thought-a");
  ASSERT_TRUE(admitted);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thought_id);
    // The expected text comes from the function on the read side, so the insert must write the
    // same spelling that queries use.
    EXPECT_EQ(column(db, "ts", c.thought_id), read_query::record_instant_text(
                                                   base::parse_rfc3339(c.ts)));
    std::optional<std::string> scrubbed_at;
    if (c.scrubbed_at) {
      scrubbed_at = read_query::record_instant_text(base::parse_rfc3339(*c.scrubbed_at));
    }
    EXPECT_EQ(column(db, "scrub_timestamp", c.thought_id), scrubbed_at);
    EXPECT_EQ(column(db, "admitted_at", c.thought_id), admitted);
  }
  // Literal values pin the format itself, since the loop above would still pass if the insert and
  // the read side changed together.
  EXPECT_EQ(column(db, "ts", "thought-c"), "2025-03-04T05:06:07.250+00:00");
  EXPECT_EQ(column(db, "scrub_timestamp", "thought-d"), "2025-03-04T05:06:09.500+00:00");
}

TEST(InsertTraceEvents, EmptyPayloadIsAnEmptyObject) {
  Connection db = migrated_database();
  insert_trace_events(db, std::vector{event("thought-1", ReasoningEventType::ThoughtStart,
                                            "2025-01-01T00:00:00Z")});
  // A row without payload members stores an object, not NULL. The time below shows that a whole
  // second is written with no fraction at all.
  EXPECT_EQ(column(db, "payload"), "{}");
  EXPECT_EQ(column(db, "ts"), "2025-01-01T00:00:00+00:00");
}

TEST(InsertTraceEvents, AuditMembersAreCopiedOnlyWhenWellFormedOnActionResults) {
  struct Case {
    ReasoningEventType type;
    const char* sequence;  // JSON text of payload.audit_sequence_number
    const char* hash;      // JSON text of payload.audit_entry_hash
    std::optional<std::string> stored_sequence;
    std::optional<std::string> stored_hash;
  };
  // Only a JSON integer that fits in 64 signed bits counts as a sequence: 9223372036854775807 is
  // copied and one more is not, nor is 1e3 although it equals 1000. The two members are judged
  // separately, so a rejected sequence still leaves "h" stored. The last case has good members but
  // the wrong event type.
  const Case cases[] = {
      {ReasoningEventType::ActionResult, "12", R"("h")", "12", "h"},
      {ReasoningEventType::ActionResult, "-7", R"("h")", "-7", "h"},
      {ReasoningEventType::ActionResult, "12.5", "7", std::nullopt, std::nullopt},
      {ReasoningEventType::ActionResult, R"("12")", "null", std::nullopt, std::nullopt},
      {ReasoningEventType::ActionResult, "1e3", R"("h")", std::nullopt, "h"},
      {ReasoningEventType::ActionResult, "9223372036854775807", R"("h")", "9223372036854775807",
       "h"},
      {ReasoningEventType::ActionResult, "9223372036854775808", R"("h")", std::nullopt, "h"},
      {ReasoningEventType::DmaResults, "12", R"("h")", std::nullopt, std::nullopt},
  };
  Connection db = migrated_database();
  std::vector<TraceEventRow> rows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A thought id per case keeps the rows from colliding on the dedup key and lets each one be
    // read back alone.
    TraceEventRow row =
        event("thought-" + std::to_string(i), cases[i].type, "2025-01-01T00:00:00Z");
    row.payload = {{"audit_sequence_number", json(cases[i].sequence)},
                   {"audit_entry_hash", json(cases[i].hash)}};
    rows.push_back(std::move(row));
  }
  // A malformed audit member leaves its column NULL but does not reject the row, so all the cases
  // are inserted.
  ASSERT_EQ(insert_trace_events(db, rows).inserted, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string thought = "thought-" + std::to_string(i);
    EXPECT_EQ(column(db, "audit_sequence_number", thought), cases[i].stored_sequence)
        << cases[i].sequence;
    EXPECT_EQ(column(db, "audit_entry_hash", thought), cases[i].stored_hash) << cases[i].hash;
  }
}

// Unset reads as NULL and true as 1; the third state, an explicit false stored as 0, is covered by
// the test of every column.
TEST(InsertTraceEvents, OptionalFlagsAndSourcesKeepTheirThreeStates) {
  Connection db = migrated_database();
  TraceEventRow absent =
      event("thought-1", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:00Z");
  TraceEventRow ran = event("thought-2", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:00Z");
  ran.scrub_ner_ran = true;
  // Admitted with signatures an upstream edge already verified.
  ran.verification_source = records::VerificationSource::Edge;
  ran.signature_verified = true;
  ran.pii_scrubbed = true;
  ASSERT_EQ(insert_trace_events(db, std::vector{absent, ran}).inserted, 2u);

  EXPECT_EQ(column(db, "scrub_ner_ran", "thought-1"), std::nullopt);
  EXPECT_EQ(column(db, "scrub_ner_ran", "thought-2"), "1");
  EXPECT_EQ(column(db, "verification_source", "thought-2"), "edge");
  EXPECT_EQ(column(db, "signature_verified", "thought-2"), "1");
  EXPECT_EQ(column(db, "pii_scrubbed", "thought-2"), "1");
}

TEST(InsertTraceEvents, DeduplicatesOnTheKeyColumnsOnly) {
  Connection db = migrated_database();
  const TraceEventRow first =
      event("thought-1", ReasoningEventType::DmaResults, "2025-01-01T00:00:00.5Z");
  TraceEventRow later_ts = first;
  // A tenth of a second is enough to make a different row, so ts belongs to the dedup key even
  // though it is not an input of the shard key: both rows get the same shard and are still kept
  // apart.
  later_ts.ts = base::parse_rfc3339("2025-01-01T00:00:00.6Z");
  TraceEventRow same_key = first;  // differs outside the dedup key only
  same_key.payload = {{"x", json("1")}};
  same_key.agent_name = "other";

  // The conflict is between rows of the same batch: the third row meets the first, which was
  // inserted moments before, giving two inserted and one conflicting.
  EXPECT_EQ(insert_trace_events(db, std::vector{first, later_ts, same_key}),
            (TraceInsertCounts{2, 1}));
  // The conflicting row left the stored one as it was.
  Statement s =
      db.prepare_uncached("SELECT ts, payload, agent_name FROM trace_events ORDER BY event_id");
  for (const char* ts : {"2025-01-01T00:00:00.500+00:00", "2025-01-01T00:00:00.600+00:00"}) {
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_text(0), ts);
    EXPECT_EQ(s.column_text(1), "{}");
    // Neither "other" nor the payload member x of the conflicting row may have been merged into
    // the stored one.
    EXPECT_TRUE(s.column_is_null(2));
  }
  EXPECT_FALSE(s.step());
}

TEST(InsertTraceEvents, ResentBatchConflictsWholeAndKeepsTheFirstAdmission) {
  Connection db = migrated_database();
  const std::vector<TraceEventRow> batch = {
      event("thought-1", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:00Z"),
      event("thought-1", ReasoningEventType::ActionResult, "2025-01-01T00:00:01Z"),
      event("thought-2", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:02Z")};
  ASSERT_EQ(insert_trace_events(db, batch), (TraceInsertCounts{3, 0}));
  const std::optional<std::string> admitted = column(db, "admitted_at", "thought-2");

  // A complete resend is not an error: all three rows are reported as conflicts and the table
  // keeps its size.
  EXPECT_EQ(insert_trace_events(db, batch), (TraceInsertCounts{0, 3}));
  EXPECT_EQ(count(db, "trace_events"), 3);
  // DISTINCT folds equal stamps, so a single result row shows both that the batch shared one
  // instant and that the resend did not restamp it.
  Statement s = db.prepare_uncached("SELECT DISTINCT admitted_at FROM trace_events");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_text(0), admitted);
  EXPECT_FALSE(s.step()) << "one admission instant for the whole first batch";
}

TEST(InsertTraceEvents, AdmissionInstantsNeverGoBackwards) {
  Connection db = migrated_database();
  // A stamp ahead of the clock (a clock stepped back): the next batch is one microsecond after.
  db.execute_batch(
      "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload, "
      "admitted_at) VALUES ('t', 'seed', 'UNKNOWN', '2025-01-01T00:00:00Z', 'generic', '{}', "
      "'2999-12-31T23:59:59.999999Z')");
  insert_trace_events(db, std::vector{event("thought-1", ReasoningEventType::ThoughtStart,
                                            "2025-01-01T00:00:00Z")});
  // The seeded stamp plus one microsecond carries from .999999 through the seconds up to the year,
  // giving 3000-01-01T00:00:00.000000Z.
  EXPECT_EQ(column(db, "admitted_at"), "3000-01-01T00:00:00.000000Z");
  insert_trace_events(db, std::vector{event("thought-2", ReasoningEventType::ThoughtStart,
                                            "2025-01-01T00:00:00Z")});
  // The second batch builds on the stamp of the first, so the sequence keeps rising by a
  // microsecond while the clock is behind.
  EXPECT_EQ(column(db, "admitted_at", "thought-2"), "3000-01-01T00:00:00.000001Z");
}

TEST(InsertTraceEvents, UnreadableStoredAdmissionIsIgnored) {
  for (const char* stored : {"'not a time'", "'2999-13-01T00:00:00Z'", "42"}) {
    // Each bad value gets a database of its own, so the stamp of an earlier round cannot influence
    // the next.
    Connection db = migrated_database();
    db.execute_batch(
        "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload, "
        "admitted_at) VALUES ('t', 'seed', 'UNKNOWN', '2025-01-01T00:00:00Z', 'generic', '{}', " +
        std::string(stored) + ")");
    const base::Instant before = base::Instant::now();
    insert_trace_events(db, std::vector{event("thought-1", ReasoningEventType::ThoughtStart,
                                              "2025-01-01T00:00:00Z")});
    const base::Instant stamped = base::parse_rfc3339(*column(db, "admitted_at"));
    // The stamp holds whole microseconds and may lie up to 999 ns before the reading taken
    // earlier: 123456789 ns is stored as 123456000. Adding 1000 ns allows for that.
    EXPECT_GE(stamped.unix_nanos() + 1000, before.unix_nanos()) << stored;
    // The upper bound catches a stamp derived from the stored value: had 2999-13-01 been accepted,
    // the result would lie far in the future.
    EXPECT_LE(stamped, base::Instant::now()) << stored;
  }
}

// The seed uses a space and a lower-case z. The next stamp is one microsecond after it and in the
// usual form, so the stored value is read as an instant rather than compared as text.
TEST(InsertTraceEvents, StoredAdmissionsInOtherRfc3339SpellingsCount) {
  Connection db = migrated_database();
  db.execute_batch(
      "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload, "
      "admitted_at) VALUES ('t', 'seed', 'UNKNOWN', '2025-01-01T00:00:00Z', 'generic', '{}', "
      "'2999-12-31 23:59:59z')");
  insert_trace_events(db, std::vector{event("thought-1", ReasoningEventType::ThoughtStart,
                                            "2025-01-01T00:00:00Z")});
  EXPECT_EQ(column(db, "admitted_at"), "2999-12-31T23:59:59.000001Z");
}

TEST(InsertTraceEvents, ThoughtSignatureIsStoredOnceAndTheFirstOneStays) {
  Connection db = migrated_database();
  TraceEventRow unsigned_start =
      event("thought-1", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:00Z");
  TraceEventRow signed_action =
      event("thought-1", ReasoningEventType::ActionResult, "2025-01-01T00:00:01Z");
  signed_action.signature_ml_dsa_65 = "first-signature";
  signed_action.pqc_key_id = "pqc-1";
  // A row without a signature adds nothing to the signature table, which leaves the place open for
  // a later batch.
  insert_trace_events(db, std::vector{unsigned_start});
  EXPECT_EQ(count(db, "trace_thought_signatures"), 0);

  // The re-sent start conflicts, yet its batch still records the thought's signature.
  TraceEventRow resent_start = unsigned_start;
  resent_start.signature_ml_dsa_65 = "first-signature";
  TraceEventRow other_signature = signed_action;
  other_signature.signature_ml_dsa_65 = "second-signature";
  // With this key id cleared, only signed_action carries one, so "pqc-1" in the stored signature
  // row would mean that its values had won or been merged in.
  other_signature.pqc_key_id.reset();
  // The start repeats the first batch and conflicts, the action is new, and other_signature has
  // the action's dedup key and conflicts as well: one inserted, two conflicts.
  EXPECT_EQ(insert_trace_events(db, std::vector{resent_start, signed_action, other_signature}),
            (TraceInsertCounts{1, 2}));

  Statement s = db.prepare_uncached(
      "SELECT thought_id, signature_ml_dsa_65, pqc_key_id FROM trace_thought_signatures");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_text(0), "thought-1");
  EXPECT_EQ(s.column_text(1), "first-signature");
  EXPECT_EQ(s.column_optional_text(2), std::nullopt) << "the first row to carry it won";
  EXPECT_FALSE(s.step());
}

TEST(InsertTraceEvents, AFailingRowRollsTheWholeBatchBack) {
  Connection db = migrated_database();
  TraceEventRow good = event("thought-1", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:00Z");
  // The good row comes first and carries a signature, so both tables have work to undo when the
  // second row fails.
  good.signature_ml_dsa_65 = "sig";
  TraceEventRow bad = event("thought-2", ReasoningEventType::ThoughtStart, "2025-01-01T00:00:00Z");
  bad.cohort_scope = "planet";
  try {
    insert_trace_events(db, std::vector{good, bad});
    // FAIL() records the failure and returns from the test instead of throwing, so the handler
    // below does not swallow it.
    FAIL() << "the batch was accepted";
  } catch (const SqliteStoreError& e) {
    EXPECT_EQ(e.kind(), SqliteStoreError::Kind::kBackend);
    EXPECT_STREQ(e.what(),
                 "backend: insert trace_events: trace_events.cohort_scope must be one of "
                 "self/family/community/affiliations/species/biosphere/federation");
  }
  // The rollback must be finished by the time the exception arrives, otherwise the next insert
  // would start inside a leftover transaction. That insert also shows that the good row's dedup
  // key was released.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db, "trace_events"), 0);
  EXPECT_EQ(count(db, "trace_thought_signatures"), 0);
  // The connection is usable afterwards.
  EXPECT_EQ(insert_trace_events(db, std::vector{good}).inserted, 1u);
}

}  // namespace
}  // namespace fenra::store::sqlite
