/*
 * Checks how a row of trace_events becomes a TraceEventRow and which RowError comes out when a
 * column cannot be read. Most tests store one plain row and then select it with a literal in place
 * of one column, which hands the decoder values the typed insert would not write. The select list
 * is built here in a fixed order, and the column indexes in the expected errors are positions in
 * that list. The round-trip test uses the real columns and joins in the key and signature tables.
 * The last two tests cover the JSON error conversion and the lookup of columns by name.
 */
#include "fenra/store/sqlite/trace_rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"

namespace fenra::store::sqlite {
namespace {

using records::ReasoningEventType;
using records::TraceEventRow;
using records::TraceLevel;
using records::VerificationSource;

// The columns the store's trace reads select, in their order: name and expression.
const std::vector<std::pair<std::string, std::string>>& trace_query_columns() {
  // Built once on first use and shared by later calls. The order matters: expected errors name
  // positions in it, such as 5 for event_type and 12 for payload, so a column added in the middle
  // shifts the indexes after it.
  static const std::vector<std::pair<std::string, std::string>> columns = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* name : {"event_id",
                             "trace_id",
                             "thought_id",
                             "task_id",
                             "step_point",
                             "event_type",
                             "attempt_index",
                             "ts",
                             "agent_name",
                             "agent_id_hash",
                             "cognitive_state",
                             "trace_level",
                             "payload",
                             "cost_llm_calls",
                             "cost_tokens",
                             "cost_usd",
                             "signature",
                             "signing_key_id",
                             "signature_verified",
                             "schema_version",
                             "pii_scrubbed",
                             "audit_sequence_number",
                             "audit_entry_hash",
                             "audit_signature",
                             "original_content_hash",
                             "scrub_signature",
                             "scrub_key_id",
                             "scrub_timestamp",
                             "scrub_ner_ran",
                             "scrub_applied_trace_level",
                             "scrub_model_digest",
                             "admitted_at",
                             "agent_role",
                             "agent_template",
                             "deployment_domain",
                             "deployment_type",
                             "deployment_region",
                             "deployment_trust_mode",
                             "verification_source",
                             "cohort_scope",
                             "cohort_target_id"}) {
      // A plain column has its own name as its expression, which trace_query uses to tell that no
      // alias is needed.
      out.emplace_back(name, name);
    }
    // The signature is stored per thought in a separate table and is looked up only if the event
    // row names a PQC key. Otherwise the subquery yields NULL.
    out.emplace_back("signature_ml_dsa_65",
                     "(SELECT s.signature_ml_dsa_65 FROM trace_thought_signatures s WHERE "
                     "s.thought_id = trace_events.thought_id AND trace_events.pqc_key_id IS NOT "
                     "NULL)");
    // The public key is not part of the event row. It comes from the key record that pqc_key_id
    // names, and is NULL when there is no such record.
    out.emplace_back("pubkey_ml_dsa_65",
                     "(SELECT k.pubkey_ml_dsa_65_base64 FROM federation_keys k WHERE k.key_id = "
                     "trace_events.pqc_key_id)");
    out.emplace_back("pqc_key_id", "pqc_key_id");
    return out;
  }();
  return columns;
}

// The trace query, with some columns replaced by other expressions (kept at their position and
// under their name) and some left out.
std::string trace_query(const std::map<std::string, std::string>& replaced = {},
                        std::string_view omitted = "") {
  // For example, replacing ts by 'x' puts 'x' AS ts at position 7 and leaves the other columns as
  // they are. A replacement whose name is not in the list has no effect.
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& [name, expression] : trace_query_columns()) {
    // Leaving a column out moves the ones behind it down by one, so an index expected together
    // with an omission has to allow for that.
    if (name == omitted) continue;
    if (!first) sql += ", ";
    first = false;
    auto it = replaced.find(name);
    const std::string& chosen = it != replaced.end() ? it->second : expression;
    // The alias gives a replaced or computed expression the column name by which the decoder looks
    // it up.
    sql += chosen == name ? name : chosen + " AS " + name;
  }
  // Ordering by event_id fixes the order of the result, so a test can pair decoded rows with the
  // ones it inserted.
  return sql + " FROM trace_events ORDER BY event_id";
}

// Each test works on its own in-memory database with the store's real migrations applied, so the
// insert and the select run against the real tables. The helpers come in two groups: those that
// expect decoding to succeed, and decode_failure, which expects it to throw.
class TraceRowsTest : public ::testing::Test {
 protected:
  TraceRowsTest() : db_(Connection::open(":memory:", kWriterOpenFlags)) {
    base::log::Capture quiet;  // the runner logs every migration it applies
    run_sqlite_migrations(db_);
  }

  // The shared baseline: tests copy it and change only the fields they are about. The timestamp
  // has a fraction, so the round trip covers milliseconds even for the plain row.
  static TraceEventRow minimal_row() {
    TraceEventRow row;
    row.event_type = ReasoningEventType::ThoughtStart;
    row.trace_level = TraceLevel::Generic;
    row.ts = base::parse_rfc3339("2025-03-04T05:06:07.120Z");
    row.trace_id = "trace-1";
    row.thought_id = "thought-1";
    row.agent_id_hash = "agent-hash-1";
    row.signature = "c2lnbmF0dXJl";
    row.signing_key_id = "agent-key";
    row.schema_version = "2.7.0";
    row.cohort_scope = "federation";
    return row;
  }

  void insert(const std::vector<TraceEventRow>& rows) {
    // Comparing the count catches a row the insert left out. The assertion ends only this helper,
    // so the test itself continues after a failure.
    ASSERT_EQ(insert_trace_events(db_, rows).inserted, rows.size());
  }

  // The first element of a pair is the event id the database assigned, and the second is the
  // decoded row. A RowError is not caught here and fails the calling test.
  std::vector<std::pair<std::int64_t, TraceEventRow>> decode_all(const std::string& sql) {
    std::vector<std::pair<std::int64_t, TraceEventRow>> out;
    Statement query = db_.prepare_uncached(sql);
    while (query.step()) out.push_back(decode_trace_event_row(query));
    return out;
  }

  // Decodes the one stored row through `sql`, expecting a failure, and returns it.
  RowError decode_failure(const std::string& sql) {
    // Only the first row is stepped to and decoded, so tests using this store a single row. The
    // error is returned by value, because the statement is gone when the caller inspects it.
    Statement query = db_.prepare_uncached(sql);
    EXPECT_TRUE(query.step());
    try {
      decode_trace_event_row(query);
    } catch (const RowError& e) {
      return e;
    }
    // Decoding that succeeds is recorded as a failure, and the placeholder error below lets the
    // caller's loop go on to its remaining cases.
    ADD_FAILURE() << "decoded without error: " << sql;
    return RowError::invalid_column_name("");
  }

  TraceEventRow decode_one(const std::string& sql) {
    auto rows = decode_all(sql);
    EXPECT_EQ(rows.size(), 1u);
    // The size check above does not stop the function, so an empty result must be handled here
    // before front() is called.
    return rows.empty() ? TraceEventRow{} : rows.front().second;
  }

  // An in-memory SQLite database lives as long as its connection, so the stored rows disappear
  // with the fixture.
  Connection db_;
};

// Three rows are stored and compared as whole structs: one plain, one with most optional fields
// set, and one with a signature but no PQC key. Two fields need adjusting before the comparison,
// because the insert or the select supplies them: the admission time and the public key.
TEST_F(TraceRowsTest, RoundTripsWhatTheInsertStores) {
  // A key record holding the ML-DSA-65 public key the full row's pqc_key_id names.
  db_.execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
      "algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash, admitted_at) VALUES ('pqc-key', 'ZWQ=', 'bWxkc2E=', 'hybrid', 'agent', "
      "'ref', '2025-01-01T00:00:00Z', '{}', X'00', 'c2ln', 'pqc-key', '2025-01-01T00:00:00Z', "
      "'hash', '2025-01-01T00:00:00Z')");

  TraceEventRow full = minimal_row();
  full.event_type = ReasoningEventType::ActionResult;
  full.trace_level = TraceLevel::FullTraces;
  // The largest u32, which is the upper end of what the decoder accepts for this column.
  full.attempt_index = 4294967295u;
  full.payload = {{"zeta", base::json::parse("1.50")},
                  {"nested", base::json::parse(R"({"b":[true,null],"a":"x"})")}};
  // All nine fractional digits are expected back, unlike the admission time, which is kept only to
  // the microsecond.
  full.ts = base::parse_rfc3339("2025-03-04T05:06:07.123456789Z");
  full.scrub_timestamp = base::parse_rfc3339("2025-03-04T05:06:08.5Z");
  full.signature_verified = true;
  full.pii_scrubbed = true;
  full.verification_source = VerificationSource::Edge;
  full.thought_id = "thought-2";
  full.task_id = "task-9";
  full.step_point = "perform_action";
  full.agent_name = "Ada";
  full.cognitive_state = "work";
  full.cost_llm_calls = 3;
  // The largest 32-bit signed value. One more, 2147483648, is refused in the range test further
  // down.
  full.cost_tokens = 2147483647;
  full.cost_usd = 0.25;
  full.original_content_hash = "och";
  full.scrub_signature = "ssig";
  full.scrub_key_id = "scrub-key";
  full.scrub_ner_ran = true;
  full.scrub_applied_trace_level = "detailed";
  full.scrub_model_digest = "sha256:ab";
  full.agent_role = "assistant";
  full.agent_template = "default";
  full.deployment_domain = "medical";
  full.deployment_type = "production";
  full.deployment_region = "eu";
  full.deployment_trust_mode = "strict";
  full.cohort_scope = "family";
  full.cohort_target_id = "family-1";
  full.signature_ml_dsa_65 = "cHFjc2ln";
  full.pqc_key_id = "pqc-key";

  // The thought's signature stays unread while its row names no PQC key.
  TraceEventRow unkeyed = minimal_row();
  unkeyed.thought_id = "thought-3";
  unkeyed.signature_ml_dsa_65 = "b3JwaGFu";

  const base::Instant before = base::Instant::now();
  // The thought ids of the three rows differ, so each signature lookup can find only its own
  // thought.
  insert({minimal_row(), full, unkeyed});
  const base::Instant after = base::Instant::now();

  auto decoded = decode_all(trace_query());
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_LT(decoded[0].first, decoded[1].first);
  EXPECT_LT(decoded[1].first, decoded[2].first);

  // The row is inserted without a public key. The decoded one has the key stored in
  // federation_keys under pqc-key, so the expectation is completed only after the insert.
  full.pubkey_ml_dsa_65 = "bWxkc2E=";
  // The insert was given a signature, but the select returns it only for rows with a PQC key, so
  // the decoded field is empty.
  unkeyed.signature_ml_dsa_65.reset();
  std::vector<TraceEventRow> expected = {minimal_row(), full, unkeyed};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    TraceEventRow& got = decoded[i].second;
    // The insert stamps the batch's admission instant (to the microsecond).
    ASSERT_TRUE(got.admitted_at.has_value()) << i;
    // The lower bound is rounded down to whole microseconds, as 1234567 ns becomes 1234000 ns.
    // Without that, a stamp taken within the same microsecond could look earlier than `before`.
    EXPECT_GE(got.admitted_at->unix_nanos(), before.unix_nanos() / 1000 * 1000);
    EXPECT_LE(*got.admitted_at, after);
    // The admission time cannot be known in advance, so it is taken over once its range is
    // checked. The comparison on the next line can then cover the whole struct.
    expected[i].admitted_at = got.admitted_at;
    EXPECT_EQ(got, expected[i]) << "row " << i;
  }
  // The trailing zero shows that the number kept its written form. A detour through a double would
  // give 1.5.
  EXPECT_EQ(decoded[1].second.payload.at("zeta").as_number().text, "1.50");
}

// Covers values that are unusual but must not fail: a space or a lower-case t between date and
// time, a zone offset, an integer in a real column and a flag other than 0 or 1.
TEST_F(TraceRowsTest, StoredFormsTheDecoderAccepts) {
  insert({minimal_row()});
  const base::Instant before = base::Instant::now();
  const TraceEventRow got = decode_one(trace_query({
      {"ts", "'not a time'"},
      {"scrub_timestamp", "'2025-01-02 12:00:00+02:00'"},
      {"admitted_at", "'2025-01-02t10:00:00.5z'"},
      {"signature_verified", "2"},
      {"pii_scrubbed", "0"},
      {"scrub_ner_ran", "0"},
      {"cost_usd", "3"},
      {"cost_llm_calls", "-2147483648"},
  }));
  const base::Instant after = base::Instant::now();
  EXPECT_GE(got.ts, before);  // an unreadable ts is the time of decoding
  EXPECT_LE(got.ts, after);
  // 12:00 at +02:00 is 10:00 UTC, so the offset is applied and not dropped.
  EXPECT_EQ(got.scrub_timestamp, base::parse_rfc3339("2025-01-02T10:00:00Z"));
  EXPECT_EQ(got.admitted_at, base::parse_rfc3339("2025-01-02T10:00:00.5Z"));
  // The stored flag is 2, so any nonzero integer would count as true here, not just 1.
  EXPECT_TRUE(got.signature_verified);
  EXPECT_FALSE(got.pii_scrubbed);
  // The field is optional, so this comparison asks for a present false. The NULL case below must
  // give no value at all.
  EXPECT_EQ(got.scrub_ner_ran, false);
  EXPECT_EQ(got.cost_usd, 3.0);
  // The lowest 32-bit signed value is still in range.
  EXPECT_EQ(got.cost_llm_calls, -2147483648LL);

  EXPECT_EQ(decode_one(trace_query({{"scrub_ner_ran", "NULL"}})).scrub_ner_ran, std::nullopt);
}

TEST_F(TraceRowsTest, PayloadThatIsJsonButNoObjectIsEmpty) {
  insert({minimal_row()});
  // The inner quotes are part of the SQL literal. The last entry is an object with spaces around
  // it, so it is empty because it has no members and not because of its type.
  for (const char* payload :
       {"'[1,2]'", "'\"text\"'", "'12.5'", "'true'", "'false'", "'null'", "' {} '"}) {
    EXPECT_TRUE(decode_one(trace_query({{"payload", payload}})).payload.empty()) << payload;
  }
  // A repeated key keeps its last value.
  const TraceEventRow got = decode_one(trace_query({{"payload", R"('{"a":1,"a":2}')"}}));
  ASSERT_EQ(got.payload.size(), 1u);
  EXPECT_EQ(got.payload.at("a").as_number().text, "2");
}

// Takes the expected wording from the JSON parser itself, so the tests below check that the
// message is passed on without fixing its text. If the input parses, the placeholder result cannot
// match a real error.
std::string json_message(std::string_view text) {
  try {
    base::json::parse(text);
  } catch (const base::json::ParseError& e) {
    return e.what();
  }
  return "(parsed)";
}

// These columns hold the right storage type but a value with no meaning for the field. Words are
// matched exactly, so another case, a prefix or a leading space is refused. The index is the
// column's position in the select, except that verification_source, at position 38, is reported as
// 0.
TEST_F(TraceRowsTest, ConversionFailuresNameTheirColumnAndMessage) {
  insert({minimal_row()});
  struct Case {
    // Maps a column name to the SQL expression selected in its place, so the quotes inside a value
    // are SQL quotes.
    std::map<std::string, std::string> replaced;
    int index;
    ColumnType type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"event_type", "'thought_start'"}},
       5,
       ColumnType::kText,
       "unknown event_type: thought_start"},
      {{{"event_type", "'ReasoningEvent.THOUGHT_START'"}},
       5,
       ColumnType::kText,
       "unknown event_type: ReasoningEvent.THOUGHT_START"},
      {{{"event_type", "' THOUGHT_START'"}},
       5,
       ColumnType::kText,
       "unknown event_type:  THOUGHT_START"},
      // The first failing column ends decoding.
      {{{"event_type", "'nope'"}, {"trace_level", "'Generic'"}},
       5,
       ColumnType::kText,
       "unknown event_type: nope"},
      {{{"trace_level", "'Generic'"}}, 11, ColumnType::kText, "unknown trace_level: Generic"},
      {{{"attempt_index", "-1"}}, 6, ColumnType::kInteger, "attempt_index out of range: -1"},
      {{{"attempt_index", "4294967296"}},
       6,
       ColumnType::kInteger,
       "attempt_index out of range: 4294967296"},
      {{{"payload", "'{\"a\":1'"}}, 12, ColumnType::kText, json_message("{\"a\":1")},
      {{{"payload", "'{} x'"}}, 12, ColumnType::kText, json_message("{} x")},
      {{{"verification_source", "'Edge'"}},
       0,
       ColumnType::kText,
       "unknown verification_source: Edge"},
  };
  for (const Case& c : cases) {
    // The same stored row serves all cases, because the bad value exists only in the select.
    const RowError error = decode_failure(trace_query(c.replaced));
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error.kind(), RowError::Kind::kConversionFailure);
    EXPECT_EQ(error.column_index(), c.index);
    EXPECT_EQ(error.column_type(), c.type);
    // Stops the test when there is no cause, since the next lines dereference it.
    ASSERT_TRUE(error.cause().has_value());
    EXPECT_EQ(error.cause()->kind(), ConversionCause::Kind::kOther);
    EXPECT_EQ(error.cause()->what(), c.message);
    // The complete text repeats the parts checked above in one line, for example: Conversion error
    // from type Text at index: 5, unknown event_type: nope.
    EXPECT_EQ(std::string(error.what()),
              "Conversion error from type " + std::string(column_type_name(c.type)) +
                  " at index: " + std::to_string(c.index) + ", " + c.message);
  }
}

TEST_F(TraceRowsTest, StorageClassAndRangeFailures) {
  insert({minimal_row()});
  struct Case {
    std::map<std::string, std::string> replaced;
    // Names a column to leave out of the select, and is empty in the cases that replace a value
    // instead.
    std::string omitted;
    RowError::Kind kind;
    std::string text;
  };
  // The UTF-8 positions count bytes from zero and point at the start of the bad sequence. In 61 C3
  // 28 the byte C3 needs a continuation that 28 is not, so the position is 1. In the long case 16
  // + 3 ASCII bytes come first, which gives 19.
  const std::vector<Case> cases = {
      {{}, "cohort_scope", RowError::Kind::kInvalidColumnName, "Invalid column name: cohort_scope"},
      {{{"agent_id_hash", "NULL"}},
       "",
       RowError::Kind::kInvalidColumnType,
       "Invalid column type Null at index: 9, name: agent_id_hash"},
      {{{"trace_id", "7"}},
       "",
       RowError::Kind::kInvalidColumnType,
       "Invalid column type Integer at index: 1, name: trace_id"},
      {{{"task_id", "X'00'"}},
       "",
       RowError::Kind::kInvalidColumnType,
       "Invalid column type Blob at index: 3, name: task_id"},
      {{{"event_id", "'1'"}},
       "",
       RowError::Kind::kInvalidColumnType,
       "Invalid column type Text at index: 0, name: event_id"},
      {{{"attempt_index", "1.0"}},
       "",
       RowError::Kind::kInvalidColumnType,
       "Invalid column type Real at index: 6, name: attempt_index"},
      {{{"signature_verified", "'1'"}},
       "",
       RowError::Kind::kInvalidColumnType,
       "Invalid column type Text at index: 18, name: signature_verified"},
      {{{"cost_usd", "'0.5'"}},
       "",
       RowError::Kind::kInvalidColumnType,
       "Invalid column type Text at index: 15, name: cost_usd"},
      {{{"cost_tokens", "2147483648"}},
       "",
       RowError::Kind::kIntegralValueOutOfRange,
       "Integer 2147483648 out of range at index: 14"},
      {{{"thought_id", "CAST(X'61C328' AS TEXT)"}},
       "",
       RowError::Kind::kConversionFailure,
       "Conversion error from type Text at index: 2, invalid UTF-8 at byte 1"},
      {{{"agent_name", "CAST(X'EDA080' AS TEXT)"}},
       "",
       RowError::Kind::kConversionFailure,
       "Conversion error from type Text at index: 8, invalid UTF-8 at byte 0"},
      // Past the eight-byte ASCII skips: the position is still the byte's own.
      {{{"agent_name", "CAST(X'41424344454647484142434445464748414243C328' AS TEXT)"}},
       "",
       RowError::Kind::kConversionFailure,
       "Conversion error from type Text at index: 8, invalid UTF-8 at byte 19"},
      {{{"agent_name", "CAST(X'4142434445464748FF' AS TEXT)"}},
       "",
       RowError::Kind::kConversionFailure,
       "Conversion error from type Text at index: 8, invalid UTF-8 at byte 8"},
  };
  for (const Case& c : cases) {
    // A case either replaces or omits a column, and the argument it does not use is empty and
    // changes nothing.
    const RowError error = decode_failure(trace_query(c.replaced, c.omitted));
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(std::string(error.what()), c.text);
  }
  // Well-formed multi-byte text passes the UTF-8 check unchanged.
  EXPECT_EQ(
      decode_one(trace_query({{"agent_name", "CAST(X'C3A9E282ACF09F9880' AS TEXT)"}})).agent_name,
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// The conversion receives only the parse error and no column, so the index is 0. The cause is
// kInvalidData, whereas a bad payload met by the row decoder is reported as kOther at index 12.
TEST(JsonColumnError, IsInvalidDataAtIndexZero) {
  // The lambda carries the converted error out of the catch block. If the text parsed after all,
  // the placeholder has a different kind and the first check fails.
  const RowError error = [] {
    try {
      base::json::parse("[1,");
    } catch (const base::json::ParseError& e) {
      return json_column_error(e);
    }
    return RowError::invalid_column_name("");
  }();
  const std::string message = json_message("[1,");
  EXPECT_EQ(error.kind(), RowError::Kind::kConversionFailure);
  EXPECT_EQ(error.column_index(), 0);
  EXPECT_EQ(error.column_type(), ColumnType::kText);
  ASSERT_TRUE(error.cause().has_value());
  EXPECT_EQ(error.cause()->kind(), ConversionCause::Kind::kInvalidData);
  EXPECT_EQ(error.cause()->what(), message);
  EXPECT_EQ(std::string(error.what()), "Conversion error from type Text at index: 0, " + message);
}

// Columns are found by name case-insensitively, the first of two equal names wins, an unknown
// name is refused, and every lookup of one reader (its names are read once) answers alike.
TEST(RowReaderNames, FirstCaseInsensitiveMatchOrRefusal) {
  Connection c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The positions are id 0, Dup 1, dup 2, Mixed_Case 3 and ids 4. No table is needed, since the
  // names come from the aliases.
  Statement row = c.prepare(
      "SELECT 7 AS id, 'first' AS Dup, 'second' AS dup, 'm' AS \"Mixed_Case\", 'x' AS ids");
  // Names could be compared without a row, but text() and int64() below read values, so the
  // statement must stand on one.
  ASSERT_TRUE(row.step());
  const RowReader reader(row);
  // The first pass makes the reader look up its names, and the second asks again with the names
  // already read.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(reader.index_of("id"), 0);
    EXPECT_EQ(reader.index_of("ids"), 4);
    EXPECT_EQ(reader.index_of("DUP"), 1);
    // The second column is spelled exactly dup, yet the value of Dup is expected: position decides
    // before an exact match of case.
    EXPECT_EQ(reader.text("dup"), "first");
    EXPECT_EQ(reader.index_of("mixed_case"), 3);
    EXPECT_EQ(reader.int64("ID"), 7);
    // Near misses that a comparison of prefixes or of partial lengths would accept: the start of
    // id, Mixed_Case without its last letter, an empty name, and dup with a letter added.
    for (const char* missing : {"i", "Mixed_Cas", "", "dupe"}) {
      try {
        reader.index_of(missing);
        ADD_FAILURE() << missing << " was found";
      } catch (const RowError& error) {
        EXPECT_EQ(error.kind(), RowError::Kind::kInvalidColumnName) << missing;
      }
    }
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
