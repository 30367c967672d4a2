// The two trace erasures on an engine store of each relational kind: the same seeded rows give
// the same counts, leave the same rows and the same audit row, and a failing step rolls the
// whole erasure back.

#include "fenra/engine/trace/trace_erasure.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/process_race.hpp"

namespace fenra::engine::trace {
namespace {

namespace pg = store::postgres;
namespace lite = store::sqlite;

// The key rows: the node N scrubbed every row; kA is agent a1's key, kB a second key of a1, kX
// a key of agent a2 and kN a node key whose identity_ref happens to be a1. kA's public key is
// 32 zero bytes, whose SHA-256 the hash-only revocation names.
const std::vector<std::string> kKeys = {
    "INSERT INTO {schema}federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
    "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
    "VALUES "
    "('N', 'AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=', 'hybrid', 'node', 'N', "
    "'2026-01-01T00:00:00+00:00', '{}', {blob}, 'sig', 'N', '2026-01-01T00:00:00+00:00', 'h', "
    "'2026-01-01T00:00:00+00:00'), "
    "('kA', 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=', 'hybrid', 'agent', 'a1', "
    "'2026-01-01T00:00:00+00:00', '{}', {blob}, 'sig', 'N', '2026-01-01T00:00:00+00:00', 'h', "
    "'2026-01-01T00:00:00+00:00'), "
    "('kX', 'AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=', 'hybrid', 'agent', 'a2', "
    "'2026-01-01T00:00:00+00:00', '{}', {blob}, 'sig', 'N', '2026-01-01T00:00:00+00:00', 'h', "
    "'2026-01-01T00:00:00+00:00'), "
    "('kN', 'AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=', 'hybrid', 'node', 'a1', "
    "'2026-01-01T00:00:00+00:00', '{}', {blob}, 'sig', 'N', '2026-01-01T00:00:00+00:00', 'h', "
    "'2026-01-01T00:00:00+00:00')",
    // att1 is by kA, att2 about kA, att3 between others.
    "INSERT INTO {schema}federation_attestations (attestation_id, attesting_key_id, "
    "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
    "persist_row_hash, admitted_at) VALUES "
    "('att1', 'kA', 'N', 'vouch', '2026-01-02T00:00:00+00:00', '{}', {blob}, 'sig', 'N', "
    "'2026-01-02T00:00:00+00:00', 'h', '2026-01-02T00:00:00+00:00'), "
    "('att2', 'N', 'kA', 'vouch', '2026-01-02T00:00:00+00:00', '{}', {blob}, 'sig', 'N', "
    "'2026-01-02T00:00:00+00:00', 'h', '2026-01-02T00:00:00+00:00'), "
    "('att3', 'N', 'kX', 'vouch', '2026-01-02T00:00:00+00:00', '{}', {blob}, 'sig', 'N', "
    "'2026-01-02T00:00:00+00:00', 'h', '2026-01-02T00:00:00+00:00')",
    // rev1 names kA by id, rev2 only by the hash of its public key, rev3 names kX.
    "INSERT INTO {schema}federation_revocations (revocation_id, revoked_key_id, "
    "revoking_key_id, revoked_at, effective_at, revocation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at, "
    "revoked_key_sha256_ed25519_raw) VALUES "
    "('rev1', 'kA', 'N', '2026-01-03T00:00:00+00:00', '2026-01-03T00:00:00+00:00', '{}', "
    "{blob}, 'sig', 'N', '2026-01-03T00:00:00+00:00', 'h', '2026-01-03T00:00:00+00:00', "
    "'1111111111111111111111111111111111111111111111111111111111111111'), "
    "('rev2', NULL, 'N', '2026-01-03T00:00:00+00:00', '2026-01-03T00:00:00+00:00', '{}', "
    "{blob}, 'sig', 'N', '2026-01-03T00:00:00+00:00', 'h', '2026-01-03T00:00:00+00:00', "
    "'66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925'), "
    "('rev3', 'kX', 'N', '2026-01-03T00:00:00+00:00', '2026-01-03T00:00:00+00:00', '{}', "
    "{blob}, 'sig', 'N', '2026-01-03T00:00:00+00:00', 'h', '2026-01-03T00:00:00+00:00', "
    "'2222222222222222222222222222222222222222222222222222222222222222')",
};

// Trace t1 of agent a1 has an event under kA and one under kB; t2 is a1's under kB only; t3 is
// agent a2's under kA. Each trace has LLM calls; the detections: d1 on t1 live, d2 on t2
// tombstoned long ago (its trace link kept, so only erased_at keeps it from a second stamp), d3
// on t3 live.
const std::vector<std::string> kTraces = {
    "INSERT INTO {schema}trace_events (event_id, trace_id, thought_id, event_type, ts, "
    "agent_id_hash, schema_version, trace_level, payload, signature, signing_key_id) VALUES "
    "(1, 't1', 'th1', 'DMA_RESULTS', '2026-03-01T10:00:00+00:00', 'a1', '2.7.0', 'detailed', "
    "'{}', 's', 'kA'), "
    "(2, 't1', 'th1', 'IDMA_RESULT', '2026-03-01T10:00:01+00:00', 'a1', '2.7.0', 'detailed', "
    "'{}', 's', 'kB'), "
    "(3, 't2', 'th2', 'DMA_RESULTS', '2026-03-01T10:00:02+00:00', 'a1', '2.7.0', 'detailed', "
    "'{}', 's', 'kB'), "
    "(4, 't3', 'th3', 'DMA_RESULTS', '2026-03-01T10:00:03+00:00', 'a2', '2.7.0', 'detailed', "
    "'{}', 's', 'kA')",
    "INSERT INTO {schema}trace_llm_calls (trace_id, thought_id, parent_event_type, "
    "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, status) "
    "VALUES "
    "('t1', 'th1', 'DMA_RESULTS', 0, 0, '2026-03-01T10:00:00+00:00', 1, 'h', 's', 'ok'), "
    "('t1', 'th1', 'IDMA_RESULT', 0, 1, '2026-03-01T10:00:01+00:00', 1, 'h', 's', 'ok'), "
    "('t2', 'th2', 'DMA_RESULTS', 0, 0, '2026-03-01T10:00:02+00:00', 1, 'h', 's', 'ok'), "
    "('t3', 'th3', 'DMA_RESULTS', 0, 0, '2026-03-01T10:00:03+00:00', 1, 'h', 's', 'ok')",
    "INSERT INTO {detections} (detection_id, trace_id, body_sha256, detector, severity, "
    "cohort_cell, conformity_variant, conformity_payload, lens_core_version, "
    "dozizoz_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, "
    "ts, erased_at) VALUES "
    "('d1', 't1', {sha32}, 'drift', 'info', '{}', 'numeric', '0.5', '1', 1, {blob}, {sig64}, "
    "{sig3309}, 'N', '2026-03-01T10:00:05+00:00', NULL), "
    "('d2', 't2', {sha32}, 'drift', 'info', '{}', 'numeric', '0.5', '1', 1, {blob}, {sig64}, "
    "{sig3309}, 'N', '2026-03-01T10:00:05+00:00', '2020-01-01T00:00:00+00:00'), "
    "('d3', 't3', {sha32}, 'drift', 'info', '{}', 'numeric', '0.5', '1', 1, {blob}, {sig64}, "
    "{sig3309}, 'N', '2026-03-01T10:00:05+00:00', NULL)",
};

std::string for_store(std::string sql, bool postgres) {
  const auto put = [&](const std::string& hole, const std::string& text) {
    for (std::size_t at = sql.find(hole); at != std::string::npos; at = sql.find(hole, at)) {
      sql.replace(at, hole.size(), text);
      at += text.size();
    }
  };
  put("{schema}", postgres ? "fenralens." : "");
  put("{detections}",
      postgres ? "fenralens_derived.detection_events" : "fenralens_derived_detection_events");
  put("{blob}", postgres ? "'\\x00'::bytea" : "x'00'");
  put("{sha32}", postgres ? "decode(repeat('00', 32), 'hex')" : "zeroblob(32)");
  put("{sig64}", postgres ? "decode(repeat('00', 64), 'hex')" : "zeroblob(64)");
  put("{sig3309}", postgres ? "decode(repeat('00', 3309), 'hex')" : "zeroblob(3309)");
  return sql;
}

class TraceErasureStores : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (postgres()) REQUIRE_SERVER();
    base::log::Capture quiet;  // the migration runners log every step
    if (postgres()) {
      scratch_ = std::make_unique<pg::test::ScratchDatabase>("fenra_trace_erasure");
      backend_ = pg::PostgresBackend::open(scratch_->url());
      pg::run_migrations(*backend_);
      sql_ = std::make_unique<pg::PgConnection>(scratch_->connect());
    } else {
      sqlite_ = lite::open("sqlite::memory:", true);
    }
    for (const std::string& sql : kKeys) exec(sql);
    for (const std::string& sql : kTraces) exec(sql);
  }
  void TearDown() override {
    sql_.reset();
    backend_.reset();
    scratch_.reset();
  }

  bool postgres() const { return GetParam(); }

  void exec(const std::string& sql) {
    const std::string text = for_store(sql, postgres());
    if (postgres()) {
      sql_->exec(text);
    } else {
      sqlite_->run_writer_task([&](lite::Connection& db) { db.execute_batch(text); });
    }
  }
  // The one integer `sql` selects.
  std::int64_t scalar(const std::string& sql) {
    const std::string text = for_store(sql, postgres());
    if (postgres()) return sql_->exec(text).int64(0, 0);
    return sqlite_->run_reader_task([&](lite::Connection& db) {
      lite::Statement select = db.prepare_uncached(text);
      select.step();
      return select.column_int64(0);
    });
  }
  // The first column of every row `sql` selects, as text.
  std::vector<std::string> texts(const std::string& sql) {
    const std::string text = for_store(sql, postgres());
    std::vector<std::string> out;
    if (postgres()) {
      const pg::PgResult result = sql_->exec(text);
      for (int row = 0; row < result.rows(); ++row) out.push_back(result.text(row, 0));
      return out;
    }
    return sqlite_->run_reader_task([&](lite::Connection& db) {
      lite::Statement select = db.prepare_uncached(text);
      while (select.step()) out.push_back(select.column_text(0));
      return out;
    });
  }

  DsarDeleteReport dsar(const std::string& agent, const std::string& key, bool include_key) {
    return postgres() ? store::postgres::delete_traces_for_agent(backend_->pool(), agent, key, include_key)
                      : store::sqlite::delete_traces_for_agent(*sqlite_, agent, key, include_key);
  }
  TraceErasureReport erase(const std::string& agent, base::Instant at) {
    return postgres() ? store::postgres::delete_traces_for_agent_id_hash(backend_->pool(), agent, at)
                      : store::sqlite::delete_traces_for_agent_id_hash(*sqlite_, agent, at);
  }

  // The audit rows: whether each matches the expected detail (compared as JSON on PostgreSQL).
  std::int64_t audit_rows_with(const std::string& target, const std::string& detail) {
    const std::string match =
        postgres() ? "detail = '" + detail + "'::jsonb" : "detail = '" + detail + "'";
    return scalar(
        "SELECT COUNT(*) FROM {schema}hard_case_events WHERE kind = 'trace_erasure' AND "
        "target_key_id = '" +
        target + "' AND subject_key_id IS NULL AND " + match);
  }
  std::int64_t audit_rows() {
    return scalar("SELECT COUNT(*) FROM {schema}hard_case_events WHERE kind = 'trace_erasure'");
  }

  std::shared_ptr<lite::SqliteBackend> sqlite_;
  std::unique_ptr<pg::test::ScratchDatabase> scratch_;
  std::shared_ptr<pg::PostgresBackend> backend_;
  std::unique_ptr<pg::PgConnection> sql_;
};

TEST_P(TraceErasureStores, PerKeyDeletionTakesOnlyThatKeysEventsAndTheirTracesCalls) {
  const base::Instant before = base::Instant::now();
  const DsarDeleteReport first = dsar("a1", "kA", false);
  // Only event 1: event 2 of the same trace is kB's, event 4 is kA's but another agent's. The
  // calls go by trace, so both of t1's go, kB's event notwithstanding.
  EXPECT_EQ(first.trace_events_deleted, 1u);
  EXPECT_EQ(first.trace_llm_calls_deleted, 2u);
  EXPECT_EQ(first.federation_keys_deleted, 0u);
  EXPECT_EQ(first.federation_attestations_deleted, 0u);
  EXPECT_EQ(first.federation_revocations_deleted, 0u);
  EXPECT_GE(first.deleted_at, before);
  EXPECT_EQ(texts("SELECT CAST(event_id AS TEXT) FROM {schema}trace_events ORDER BY event_id"),
            (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(texts("SELECT trace_id FROM {schema}trace_llm_calls ORDER BY trace_id"),
            (std::vector<std::string>{"t2", "t3"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}federation_keys"), 4);
  EXPECT_EQ(audit_rows_with("a1", R"({"agent_id_hash":"a1","federation_attestations":0,)"
                                  R"("federation_keys":0,"federation_revocations":0,)"
                                  R"("op":"delete_traces_for_agent","signing_key_id":"kA",)"
                                  R"("trace_events":1,"trace_llm_calls":2})"),
            1);

  // Nothing left under that key: zeros and no second audit row.
  const DsarDeleteReport again = dsar("a1", "kA", false);
  EXPECT_EQ(again.trace_events_deleted + again.trace_llm_calls_deleted, 0u);
  EXPECT_EQ(audit_rows(), 1);
  EXPECT_EQ(write_json(again).rfind(R"({"trace_events_deleted":0,"trace_llm_calls_deleted":0,)"
                                    R"("federation_keys_deleted":0,)"
                                    R"("federation_attestations_deleted":0,)"
                                    R"("federation_revocations_deleted":0,"deleted_at":")",
                                    0),
            0u);
}

TEST_P(TraceErasureStores, TheAgentsOwnKeyGoesWithWhatNamesItEvenWithoutTraces) {
  exec("DELETE FROM {schema}trace_events WHERE signing_key_id = 'kA'");
  const DsarDeleteReport report = dsar("a1", "kA", true);
  EXPECT_EQ(report.trace_events_deleted, 0u);
  EXPECT_EQ(report.trace_llm_calls_deleted, 0u);
  EXPECT_EQ(report.federation_keys_deleted, 1u);
  EXPECT_EQ(report.federation_attestations_deleted, 2u);
  EXPECT_EQ(report.federation_revocations_deleted, 2u);  // rev2 by the key's hash alone
  EXPECT_EQ(texts("SELECT key_id FROM {schema}federation_keys ORDER BY key_id"),
            (std::vector<std::string>{"N", "kN", "kX"}));
  EXPECT_EQ(texts("SELECT attestation_id FROM {schema}federation_attestations"),
            (std::vector<std::string>{"att3"}));
  EXPECT_EQ(texts("SELECT revocation_id FROM {schema}federation_revocations"),
            (std::vector<std::string>{"rev3"}));
  EXPECT_EQ(audit_rows_with("a1", R"({"agent_id_hash":"a1","federation_attestations":2,)"
                                  R"("federation_keys":1,"federation_revocations":2,)"
                                  R"("op":"delete_traces_for_agent","signing_key_id":"kA",)"
                                  R"("trace_events":0,"trace_llm_calls":0})"),
            1);
}

TEST_P(TraceErasureStores, OnlyAnAgentKeyOfThatAgentIsEverIncluded) {
  // kN names a1 but is a node key; kX is an agent key of a2; kB has no key row at all.
  const struct {
    const char* agent;
    const char* key;
  } cases[] = {{"a1", "kN"}, {"a1", "kX"}, {"a2", "kA"}, {"a1", "kB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + "/" + c.key);
    const DsarDeleteReport report = dsar(c.agent, c.key, true);
    EXPECT_EQ(report.federation_keys_deleted + report.federation_attestations_deleted +
                  report.federation_revocations_deleted,
              0u);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}federation_keys"), 4);
  // The key rows stayed, the traces did not: a2/kA took event 4, a1/kB events 2 and 3.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}trace_events"), 1);
}

TEST_P(TraceErasureStores, FullErasureTombstonesTheAgentsDetectionsOnce) {
  const base::Instant at = base::parse_rfc3339("2026-03-02T08:00:00.250Z");
  const TraceErasureReport report = erase("a1", at);
  EXPECT_EQ(report.trace_events, 3u);
  EXPECT_EQ(report.trace_llm_calls, 3u);
  EXPECT_EQ(report.detection_events_tombstoned, 1u);
  EXPECT_EQ(report.erased_at, at);
  EXPECT_EQ(write_json(report),
            R"({"trace_events":3,"trace_llm_calls":3,"detection_events_tombstoned":1,)"
            R"("erased_at":"2026-03-02T08:00:00.250+00:00"})");
  EXPECT_EQ(texts("SELECT agent_id_hash FROM {schema}trace_events"),
            (std::vector<std::string>{"a2"}));
  const std::string stamped = postgres() ? "erased_at = '2026-03-02T08:00:00.25+00:00'"
                                         : "erased_at = '2026-03-02T08:00:00.250+00:00'";
  EXPECT_EQ(texts("SELECT detection_id FROM {detections} WHERE trace_id IS NULL AND body_sha256 "
                  "IS NULL AND canonical_bytes IS NULL AND " +
                  stamped),
            (std::vector<std::string>{"d1"}));
  // d2 keeps its first stamp and its row; d3 is another agent's.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {detections} WHERE detection_id = 'd2' AND erased_at "
                   "< '2021-01-01T00:00:00+00:00' AND trace_id = 't2'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {detections} WHERE detection_id = 'd3' AND erased_at "
                   "IS NULL AND trace_id = 't3'"),
            1);
  EXPECT_EQ(audit_rows_with("a1", R"({"agent_id_hash":"a1","detection_events_tombstoned":1,)"
                                  R"("trace_events":3,"trace_llm_calls":3})"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}hard_case_events WHERE emitted_at = '" +
                   std::string("2026-03-02T08:00:00.250+00:00") + "'"),
            1);

  const TraceErasureReport again = erase("a1", base::Instant::now());
  EXPECT_EQ(again.trace_events + again.trace_llm_calls + again.detection_events_tombstoned, 0u);
  EXPECT_EQ(audit_rows(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {detections} WHERE " + stamped), 1);
}

TEST_P(TraceErasureStores, AFailingStepRollsTheWholeErasureBack) {
  // The LLM-call delete fails after the tombstones and before the trace rows go.
  exec(postgres() ? "DROP TABLE fenralens.trace_llm_calls CASCADE" : "DROP TABLE trace_llm_calls");
  const auto failure = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const store::StoreError& error) {
      EXPECT_EQ(error.kind(), store::StoreError::Kind::kBackend);
      return error.what();
    }
    return "no failure";
  };
  const std::string erasure = failure([&] { erase("a1", base::Instant::now()); });
  const std::string dsar_text = failure([&] { dsar("a1", "kA", true); });
  if (postgres()) {
    for (const std::string& text : {erasure, dsar_text}) {
      EXPECT_EQ(text.rfind("backend: delete trace_llm_calls: ", 0), 0u) << text;
      EXPECT_NE(text.find("does not exist"), std::string::npos) << text;
    }
  } else {
    EXPECT_EQ(erasure, "backend: erasure tx: no such table: trace_llm_calls");
    EXPECT_EQ(dsar_text, "backend: dsar tx: no such table: trace_llm_calls");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}trace_events"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {detections} WHERE erased_at IS NULL"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}federation_keys"), 4);
  EXPECT_EQ(audit_rows(), 0);
  // The writer (or the pooled client) was left outside any transaction: a request that reaches
  // no LLM call runs its own transaction on it.
  EXPECT_EQ(dsar("nobody", "kA", false).trace_events_deleted, 0u);
}

TEST_P(TraceErasureStores, AnAuditRowThatCannotBeWrittenUndoesTheDeletions) {
  exec(postgres() ? "DROP TABLE fenralens.hard_case_events" : "DROP TABLE hard_case_events");
  const auto failure = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const store::StoreError& error) {
      return error.what();
    }
    return "no failure";
  };
  const std::string dsar_text = failure([&] { dsar("a1", "kA", true); });
  const std::string erasure = failure([&] { erase("a1", base::Instant::now()); });
  if (postgres()) {
    EXPECT_EQ(dsar_text.rfind("backend: dsar announcement: ", 0), 0u) << dsar_text;
    EXPECT_EQ(erasure.rfind("backend: emit trace_erasure audit: ", 0), 0u) << erasure;
  } else {
    EXPECT_EQ(dsar_text, "backend: dsar tx: no such table: hard_case_events");
    EXPECT_EQ(erasure, "backend: erasure tx: no such table: hard_case_events");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}trace_events"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}trace_llm_calls"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}federation_keys"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {schema}federation_revocations"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM {detections} WHERE erased_at IS NULL"), 2);
  // Finding nothing writes no audit row, so it needs none.
  EXPECT_EQ(erase("nobody", base::Instant::now()).trace_events, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, TraceErasureStores, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

// An erasure pass killed with SIGKILL on a file store: each agent's erasure is one transaction
// with its audit row, so on reopen the agents erased so far have nothing left and one audit row
// each, every other agent keeps its whole corpus, and the reopened store erases the next one.
TEST(TraceErasureKilled, EveryAgentIsErasedWholeWithItsAuditRowOrNotAtAll) {
  constexpr int kAgents = 400;
  const auto open_file = [](const std::string& dsn) {
    base::log::Capture quiet;
    return lite::open(dsn, false);
  };
  store::test::run_if_race_child("eraser", [&](const store::test::RaceChild& me) {
    const auto backend = open_file(me.store());
    for (int n = 0; n < kAgents; ++n) {
      store::sqlite::delete_traces_for_agent_id_hash(*backend, "a" + std::to_string(n),
                                             base::Instant::now());
      me.tell();
    }
    for (;;) pause();  // everything erased before the kill: wait for it
  });
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("fenra_erasure_kill_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string dsn = "sqlite:///" + (dir / "node.db").string();
  const auto open = [&] { return open_file(dsn); };
  // Agent a<n> has trace t<n> of two events and one LLM call.
  open()->run_writer_task([&](lite::Connection& db) {
    db.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
        std::to_string(kAgents) +
        ") INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, "
        "schema_version, trace_level, payload, signature, signing_key_id) SELECT 't' || i, "
        "'th', e.type, '2026-03-01T10:00:00+00:00', 'a' || i, '2.7.0', 'detailed', '{}', 's', "
        "'k' FROM n, (SELECT 'DMA_RESULTS' AS type UNION ALL SELECT 'IDMA_RESULT') e;"
        "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_type, "
        "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, "
        "status) SELECT DISTINCT trace_id, 'th', 'DMA_RESULTS', 0, 0, "
        "'2026-03-01T10:00:00+00:00', 1, 'h', 's', 'ok' FROM trace_events;");
  });
  ASSERT_TRUE(store::test::kill_while_writing("eraser", dsn, 20, std::chrono::microseconds(1500)));

  const auto backend = open();
  // Per agent in erasure order: its events and calls ("0/0" erased, "2/1" whole).
  const std::vector<std::string> left = backend->run_reader_task([](lite::Connection& db) {
    std::vector<std::string> out(kAgents, "0/0");
    lite::Statement select = db.prepare_uncached(
        "SELECT CAST(substr(e.trace_id, 2) AS INTEGER), e.n, (SELECT COUNT(*) FROM "
        "trace_llm_calls c WHERE c.trace_id = e.trace_id) FROM (SELECT trace_id, COUNT(*) AS n "
        "FROM trace_events GROUP BY trace_id) e");
    while (select.step()) {
      out.at(static_cast<std::size_t>(select.column_int64(0))) =
          std::to_string(select.column_int64(1)) + "/" + std::to_string(select.column_int64(2));
    }
    return out;
  });
  ASSERT_EQ(left.size(), static_cast<std::size_t>(kAgents));
  const auto first_whole = std::find(left.begin(), left.end(), "2/1");
  const std::int64_t erased = first_whole - left.begin();
  EXPECT_GT(erased, 0) << "nothing was erased before the kill";
  EXPECT_LT(erased, kAgents) << "the pass ended before the kill";
  EXPECT_EQ(std::count(left.begin(), first_whole, "0/0"), erased);
  EXPECT_EQ(std::count(first_whole, left.end(), "2/1"), left.end() - first_whole);
  // No call outlives its trace's events: an erasure cut between the two deletes would leave some.
  EXPECT_EQ(backend->run_reader_task([](lite::Connection& db) {
              lite::Statement select = db.prepare_uncached(
                  "SELECT COUNT(*) FROM trace_llm_calls WHERE trace_id NOT IN (SELECT trace_id "
                  "FROM trace_events)");
              select.step();
              return select.column_int64(0);
            }),
            0);
  const auto audit_rows = [&] {
    return backend->run_reader_task([](lite::Connection& db) {
      lite::Statement select = db.prepare_uncached(
          "SELECT COUNT(*) FROM hard_case_events WHERE kind = 'trace_erasure'");
      select.step();
      return select.column_int64(0);
    });
  };
  EXPECT_EQ(audit_rows(), erased);

  if (erased < kAgents) {
    const TraceErasureReport next = store::sqlite::delete_traces_for_agent_id_hash(
        *backend, "a" + std::to_string(erased), base::Instant::now());
    EXPECT_EQ(next.trace_events, 2u);
    EXPECT_EQ(next.trace_llm_calls, 1u);
    EXPECT_EQ(audit_rows(), erased + 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenra::engine::trace
