// The owner's erasure route on every relational store: one agent's traces and their LLM calls
// go, the detections derived from them are tombstoned once (an earlier tombstone keeps its
// instant), one audit row is written only when something was erased, other agents are untouched,
// the reply carries the counts but never the reason, and a failing step rolls the whole
// transaction back and answers 500.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/sign_in/session.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "routes/operator/federation_admin.hpp"
#include "routes/federation/routes.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::operator_acts {
namespace {

// Runs each test against the backend named by the test parameter. The helpers below hide the
// differences in table names, byte literals and execution between PostgreSQL and SQLite, so the
// test bodies are written once.
class TraceErasure : public node::sign_in::test::BackendTest {
 protected:
  // The owner's accounts live in a store of their own; the traces in the backend under test.
  void SetUp() override {
    node::sign_in::test::BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the code below would go on with a backend that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    certs_sqlite_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = std::make_shared<test::OwnerKeyDirectory>();
    test::bind_owner(*directory_, "owner");
    FederationAdminState state;
    state.admin.signer_key_id = test::kNode;
    state.admin.directory = directory_;
    state.admin.certs = test::owner_cert_store(certs_sqlite_, directory_);
    // The route erases through the trace records of whichever backend is present, the same one
    // that exec and column use, so the tests see its effects directly.
    if (backend_.sqlite()) state.trace_records = backend_.sqlite()->trace_records();
    if (backend_.postgres()) state.trace_records = backend_.postgres()->trace_records();
    router_ = routes::federation::federation_admin_router(std::move(state));
  }

  bool pg() const { return backend_.postgres() != nullptr; }
  // PostgreSQL keeps the tables in schemas, SQLite in one flat space: "trace_events" becomes
  // fenralens.trace_events on the first and stays as it is on the second. "detections" is a short
  // name used only here, since the prefix of that table differs as well.
  std::string table(std::string_view name) const {
    if (name == "detections") {
      return pg() ? "fenralens_derived.detection_events" : "fenralens_derived_detection_events";
    }
    return (pg() ? "fenralens." : "") + std::string(name);
  }
  // An SQL expression for n zero bytes. On PostgreSQL two hex digits are repeated n times and
  // decoded, so n = 4 gives eight digits and four bytes.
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
  // Returns the first column of every row as text, with SQL NULL turned into the word NULL.
  // Queries cast counts, instants and the audit detail to TEXT so that both backends return
  // something comparable.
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

  void trace(const std::string& agent, const std::string& trace_id, const std::string& type) {
    exec("INSERT INTO " + table("trace_events") +
         " (trace_id, thought_id, event_type, ts, trace_level, payload, agent_id_hash) VALUES ('" +
         trace_id + "', 'th', '" + type + "', '2026-01-01T00:00:00Z', 'generic', '{}', '" + agent +
         "')");
  }
  // The row names no agent. Its only tie to one is the trace id, so erasing an agent's calls
  // depends on finding that agent's traces.
  void call(const std::string& trace_id) {
    exec("INSERT INTO " + table("trace_llm_calls") + " (trace_id, thought_id, ts) VALUES ('" +
         trace_id + "', 'th', '2026-01-01T00:00:00Z')");
  }
  // An empty erased_at is written as SQL NULL, meaning not tombstoned; any other value makes a row
  // that was tombstoned earlier.
  void detection(const std::string& id, const std::string& trace_id,
                 const std::string& erased_at = "") {
    exec("INSERT INTO " + table("detections") +
         " (detection_id, trace_id, body_sha256, detector, severity, cohort_cell, "
         "conformity_variant, conformity_payload, lens_core_version, dozizoz_calibration_version, "
         "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts, erased_at) VALUES ('" +
         id + "', '" + trace_id + "', " + blob(32) +
         ", 'd', 'info', 'c', 'numeric', '{}', '1', 1, " + blob(4) + ", " + blob(64) + ", " +
         blob(3309) + ", 'k', '2026-01-01T00:00:00Z', " +
         (erased_at.empty() ? "NULL" : "'" + erased_at + "'") + ")");
  }

  http::Response post(const std::string& body) {
    http::Request request;
    request.method = "POST";
    request.path = request.target = "/v1/federation/erase-agent-traces";
    request.body = body;
    request.headers.emplace_back("authorization", "Bearer " + node::sign_in::mint_session_token("root-1"));
    base::log::Capture quiet;
    return router_.handle(std::move(request));
  }
  // The reply of erasing `agent` for a stated reason.
  base::json::Value erase(const std::string& agent, int status = 200) {
    // The reason is the same on each call so that the check below can look for it in the reply.
    const http::Response r =
        post(R"({"agent_id_hash":")" + agent + R"(","reason":"data subject request 7"})");
    EXPECT_EQ(r.status, status) << r.body;
    // Holds for error replies too, because the failing case also goes through this helper with
    // status 500.
    EXPECT_EQ(r.body.find("data subject request"), std::string::npos) << r.body;
    return base::json::parse(r.body);
  }
  // Compares the number as it is written in the reply, so "3" would not match "3.0".
  static std::string count(const base::json::Value& reply, std::string_view name) {
    return reply.find(name)->as_number().text;
  }
  std::vector<std::string> audits() {
    return column("SELECT CAST(detail AS TEXT) FROM " + table("hard_case_events") +
                  " WHERE kind = 'trace_erasure' ORDER BY event_id");
  }

  std::shared_ptr<store::sqlite::SqliteBackend> certs_sqlite_;
  std::shared_ptr<test::OwnerKeyDirectory> directory_;
  http::Router router_;

  // agent-a owns t1, with two events, two calls and the live detection d1, and t2, with one event
  // and the already tombstoned d2. agent-b owns t3 with one row of each kind, which must survive.
  // In all there are four events, three calls and three detections.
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
  const base::json::Value reply = erase("agent-a");
  // Two events of t1 and one of t2 make 3, and both calls belong to t1. Only d1 counts as
  // tombstoned, because d2 was so before.
  EXPECT_EQ(count(reply, "trace_events"), "3");
  EXPECT_EQ(count(reply, "trace_llm_calls"), "2");
  EXPECT_EQ(count(reply, "detection_events_tombstoned"), "1");
  EXPECT_TRUE(reply.find("erased")->as_bool());
  EXPECT_EQ(reply.find("agent_id_hash")->as_string(), "agent-a");
  EXPECT_TRUE(reply.find("erased_at")->as_string().ends_with("+00:00"));
  EXPECT_TRUE(reply.find("scope_note")->as_string().starts_with("traces only"));

  // Comparing the whole column shows both that agent-a's rows are gone and that agent-b's row is
  // still there.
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
  // Guards the three index reads below.
  ASSERT_EQ(erased.size(), 3u);
  // Stamped with the reply's instant (PostgreSQL writes it with a space and "+00").
  const std::string at = reply.find("erased_at")->as_string();
  // The PostgreSQL text is rebuilt to the second from the reply: "2026-03-04T05:06:07" gives the
  // date from position 0 and the time from position 11, joined by a space. On SQLite the stored
  // text must begin with the reply's whole instant.
  EXPECT_TRUE(erased[0].starts_with(pg() ? at.substr(0, 10) + " " + at.substr(11, 8) : at))
      << erased[0] << " vs " << at;
  // d2 keeps the date it was seeded with; a second stamp would have replaced it.
  EXPECT_NE(erased[1].find("2026-02-02"), std::string::npos) << erased[1];
  EXPECT_EQ(erased[2], "NULL");

  const auto rows = audits();
  // The seed writes no audit rows, so the one row here comes from the erasure. It is asserted
  // because rows[0] is read next.
  ASSERT_EQ(rows.size(), 1u);
  const base::json::Value detail = base::json::parse(rows[0]);
  EXPECT_EQ(detail.find("agent_id_hash")->as_string(), "agent-a");
  EXPECT_EQ(detail.find("trace_events")->as_number().text, "3");
  EXPECT_EQ(detail.find("trace_llm_calls")->as_number().text, "2");
  EXPECT_EQ(detail.find("detection_events_tombstoned")->as_number().text, "1");

  // Again: nothing left to erase, nothing recorded.
  const base::json::Value again = erase("agent-a");
  // The counts are strings, so adding them joins them: three zeros read "000", and a count other
  // than zero would change the text.
  EXPECT_EQ(count(again, "trace_events") + count(again, "trace_llm_calls") +
                count(again, "detection_events_tombstoned"),
            "000");
  // Still the single row from the first erasure, so an erasure that found nothing leaves no
  // record.
  EXPECT_EQ(audits().size(), 1u);
  // A hash is matched as given: blanks around it name another agent.
  EXPECT_EQ(count(erase(" agent-b "), "trace_events"), "0");
}

// A value made only of blanks is refused like an empty one. The first case has both fields blank
// and expects the message about the agent, which fixes the order of the two checks.
TEST_P(TraceErasure, TheRequestMustNameTheAgentAndTheReason) {
  seed();
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"agent_id_hash":" ","reason":" "})",
       "agent_id_hash is required \u2014 erasure is never inferred from context"},
      {R"({"agent_id_hash":"agent-a","reason":"\t"})",
       "reason is required \u2014 an erasure that does not record why it happened is "
       "indistinguishable from an unauthorized one once the actor is gone"},
      {R"({"agent_id_hash":"agent-a"})", "bad request: missing field `reason`"},
  };
  // Each body is sent straight through post, because erase would fill in both fields.
  for (const auto& c : cases) {
    const http::Response r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(base::json::parse(r.body).find("error")->as_string().starts_with(c.error))
        << r.body;
  }
  // All four seeded events remain, including those of agent-a, which two of the refused requests
  // named.
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM " + table("trace_events")),
            std::vector<std::string>{"4"});
}

TEST_P(TraceErasure, AFailingStepLeavesEverythingAsItWas) {
  seed();
  // Without this table the audit row cannot be written, while the traces and detections can still
  // be changed. The failure thus falls inside the erasure and not before it.
  exec("DROP TABLE " + table("hard_case_events"));
  const std::string error = erase("agent-a", 500).find("error")->as_string();
  // The two stores word the failure differently: PostgreSQL names the audit step, SQLite the
  // transaction as a whole.
  EXPECT_TRUE(error.starts_with(pg() ? "erasure failed: backend: emit trace_erasure audit: "
                                     : "erasure failed: backend: erasure tx: "))
      << error;
  // If the deletions had been kept, one event would remain here instead of four, and one call
  // instead of three below.
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM " + table("trace_events")),
            std::vector<std::string>{"4"});
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM " + table("trace_llm_calls")),
            std::vector<std::string>{"3"});
  // Tombstoning clears trace_id, and the seed gives each detection one, so a single NULL would
  // mean that d1's tombstone outlived the rollback.
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM " + table("detections") +
                   " WHERE trace_id IS NULL"),
            std::vector<std::string>{"0"});
}

// Each test above runs once for every name that backend_names() returns.
INSTANTIATE_TEST_SUITE_P(Backends, TraceErasure, ::testing::ValuesIn(node::sign_in::test::backend_names()));

}  // namespace
}  // namespace fenra::server::routes::operator_acts
