// One agent's trace erasure on every relational store: its traces and their LLM calls go, the
// detections derived from them are tombstoned once (an earlier tombstone keeps its instant), one
// audit row is written only when something was erased, other agents are untouched, and a failing
// step rolls the whole transaction back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "operator/federation_admin.hpp"

namespace fenra::server::operator_acts {
namespace {

// Runs the same scenarios against each backend. The helpers hide the differences in table names,
// byte literals and client calls, so the tests can state one expectation for all of them.
class TraceErasure : public auth::test::BackendTest {
 protected:
  // Doubles as the dialect switch: whatever has no Postgres handle is treated as SQLite.
  bool pg() const { return backend_.postgres() != nullptr; }
  // Postgres uses schemas where SQLite has flat names: "trace_events" becomes
  // "fenralens.trace_events" on the first and stays as it is on the second. "detections" is a
  // shorthand of this fixture, because that table's name differs by more than a prefix.
  std::string table(std::string_view name) const {
    if (name == "detections") {
      return pg() ? "fenralens_derived.detection_events" : "fenralens_derived_detection_events";
    }
    return (pg() ? "fenralens." : "") + std::string(name);
  }
  // An SQL expression for n zero bytes. For Postgres, each repeated '00' is two hex digits and so
  // one byte: n = 4 gives '00000000', which decodes to 4 bytes.
  std::string blob(int n) const {
    return pg() ? "decode(repeat('00', " + std::to_string(n) + "), 'hex')"
                : "zeroblob(" + std::to_string(n) + ")";
  }

  void exec(const std::string& sql) {
    if (pg()) {
      backend_.postgres()->client()->exec_script(sql);
    } else {
      backend_.sqlite()->writer()->run(
          [&](store::sqlite::Connection& db) { db.execute_batch(sql); });
    }
  }
  // Returns the first column of each row as text, with SQL NULL turned into the word "NULL".
  // Queries cast counts, timestamps and JSON to text themselves so that both clients can read them
  // the same way.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    if (pg()) {
      const auto result = backend_.postgres()->client()->exec(sql);
      for (int row = 0; row < result.rows(); ++row) {
        out.push_back(result.opt_text(row, 0).value_or("NULL"));
      }
    } else {
      backend_.sqlite()->writer()->run([&](store::sqlite::Connection& db) {
        auto statement = db.prepare(sql);
        while (statement.step()) out.push_back(statement.column_optional_text(0).value_or("NULL"));
      });
    }
    return out;
  }

  // The event rows are what tie a trace to its agent. The call and detection rows below are
  // inserted with a trace id and no agent. Values are pasted into the SQL unescaped, so they must
  // not contain quotes.
  void trace(const std::string& agent, const std::string& trace_id, const std::string& type) {
    exec("INSERT INTO " + table("trace_events") +
         " (trace_id, thought_id, event_type, ts, trace_level, payload, agent_id_hash) VALUES ('" +
         trace_id + "', 'th', '" + type + "', '2026-01-01T00:00:00Z', 'generic', '{}', '" + agent +
         "')");
  }
  void call(const std::string& trace_id) {
    exec("INSERT INTO " + table("trace_llm_calls") + " (trace_id, thought_id, ts) VALUES ('" +
         trace_id + "', 'th', '2026-01-01T00:00:00Z')");
  }
  // An empty erased_at inserts a live detection; any other value inserts one that is already
  // tombstoned, though with its trace id and hash still filled in.
  void detection(const std::string& id, const std::string& trace_id,
                 const std::string& erased_at = "") {
    // The blob lengths are those of a SHA-256 digest (32), an Ed25519 signature (64) and an
    // ML-DSA-65 signature (3309). Their content is only zeros.
    exec("INSERT INTO " + table("detections") +
         " (detection_id, trace_id, body_sha256, detector, severity, cohort_cell, "
         "conformity_variant, conformity_payload, lens_core_version, dozizoz_calibration_version, "
         "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts, erased_at) VALUES ('" +
         id + "', '" + trace_id + "', " + blob(32) +
         ", 'd', 'info', 'c', 'numeric', '{}', '1', 1, " + blob(4) + ", " + blob(64) + ", " +
         blob(3309) + ", 'k', '2026-01-01T00:00:00Z', " +
         (erased_at.empty() ? "NULL" : "'" + erased_at + "'") + ")");
  }

  // Uses one fixed instant, so the tombstone's date can be checked later. The caller names the
  // event id and must vary it between runs.
  ErasureCounts erase(const std::string& agent, const std::string& event_id) {
    const base::Instant at = base::parse_rfc3339("2026-06-01T12:00:00.5Z");
    return pg() ? erase_agent_traces_postgres(*backend_.postgres(), agent, at, event_id)
                : erase_agent_traces_sqlite(*backend_.sqlite(), agent, at, event_id);
  }
  std::vector<std::string> audits() {
    return column("SELECT CAST(detail AS TEXT) FROM " + table("hard_case_events") +
                  " WHERE kind = 'trace_erasure' ORDER BY event_id");
  }

  // agent-a has three events over t1 and t2, two calls, one live detection (d1) and one tombstoned
  // earlier (d2). agent-b has one of each on t3. Erasing agent-a should therefore count 3, 2 and
  // 1, and leave only t3 among the events and calls.
  void seed() {
    trace("agent-a", "t1", "A");
    trace("agent-a", "t1", "B");
    trace("agent-a", "t2", "A");
    trace("agent-b", "t3", "A");
    call("t1");
    call("t1");
    call("t3");
    detection("d1", "t1");
    detection("d2", "t2", "2026-02-02T00:00:00+00:00");
    detection("d3", "t3");
  }
};

TEST_P(TraceErasure, ErasesOneAgentOnceAndRecordsItOnce) {
  seed();
  const ErasureCounts counts = erase("agent-a", "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(counts.trace_events, 3u);
  EXPECT_EQ(counts.trace_llm_calls, 2u);
  // d2 belongs to the same agent but was tombstoned before, so only d1 counts.
  EXPECT_EQ(counts.detection_events_tombstoned, 1u);

  EXPECT_EQ(column("SELECT trace_id FROM " + table("trace_events") + " ORDER BY trace_id"),
            std::vector<std::string>{"t3"});
  EXPECT_EQ(column("SELECT trace_id FROM " + table("trace_llm_calls")),
            std::vector<std::string>{"t3"});
  // The rows stay; the link and content copies go. A row tombstoned before is not touched again.
  EXPECT_EQ(column("SELECT detection_id || ':' || COALESCE(trace_id, '-') || ':' || "
                   "CASE WHEN body_sha256 IS NULL THEN 'gone' ELSE 'held' END FROM " +
                   table("detections") + " ORDER BY detection_id"),
            (std::vector<std::string>{"d1:-:gone", "d2:t2:held", "d3:t3:held"}));
  const auto erased = column("SELECT CAST(erased_at AS TEXT) FROM " + table("detections") +
                             " ORDER BY detection_id");
  ASSERT_EQ(erased.size(), 3u);
  // Only the date is searched for, which leaves the rest of the backend's timestamp format open.
  EXPECT_NE(erased[0].find("2026-06-01"), std::string::npos) << erased[0];
  EXPECT_NE(erased[1].find("2026-02-02"), std::string::npos) << erased[1];
  EXPECT_EQ(erased[2], "NULL");

  const auto rows = audits();
  ASSERT_EQ(rows.size(), 1u);
  const base::json::Value detail = base::json::parse(rows[0]);
  EXPECT_EQ(detail.find("agent_id_hash")->as_string(), "agent-a");
  EXPECT_EQ(detail.find("trace_events")->as_number().text, "3");
  EXPECT_EQ(detail.find("trace_llm_calls")->as_number().text, "2");
  EXPECT_EQ(detail.find("detection_events_tombstoned")->as_number().text, "1");

  // Again: nothing left to erase, nothing recorded.
  const ErasureCounts again = erase("agent-a", "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(again.trace_events + again.trace_llm_calls + again.detection_events_tombstoned, 0u);
  EXPECT_EQ(audits().size(), 1u);
  // A hash is matched as given: blanks around it name another agent.
  EXPECT_EQ(erase(" agent-b ", "33333333-3333-4333-8333-333333333333").trace_events, 0u);
}

TEST_P(TraceErasure, AFailingStepLeavesEverythingAsItWas) {
  seed();
  // Without this table the audit insert must fail, while the tables that the erasure deletes from
  // and updates remain.
  exec("DROP TABLE " + table("hard_case_events"));
  try {
    erase("agent-a", "11111111-1111-4111-8111-111111111111");
    // Reached only if nothing was thrown; it ends the test before the row counts are looked at.
    FAIL() << "the erasure went through without its audit table";
  } catch (const base::Error& error) {
    const std::string text = error.what();
    // The backends word the failure differently: Postgres names the audit step, SQLite the
    // transaction as a whole.
    EXPECT_TRUE(
        text.starts_with(pg() ? "backend: emit trace_erasure audit: " : "backend: erasure tx: "))
        << text;
  }
  // All four seeded events must be back. Had the deletes been kept, only agent-b's single event
  // would be left, and one call instead of three.
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM " + table("trace_events")),
            std::vector<std::string>{"4"});
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM " + table("trace_llm_calls")),
            std::vector<std::string>{"3"});
  // A tombstone clears the trace id and every seeded detection has one, so a count of zero shows
  // that d1 was not left tombstoned.
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM " + table("detections") +
                   " WHERE trace_id IS NULL"),
            std::vector<std::string>{"0"});
}

// No name generator is given, so GoogleTest numbers the instances by their position in the backend
// list.
INSTANTIATE_TEST_SUITE_P(Backends, TraceErasure, ::testing::ValuesIn(auth::test::backend_names()));

}  // namespace
}  // namespace fenra::server::operator_acts
