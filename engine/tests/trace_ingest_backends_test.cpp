// Trace ingest end to end on the two relational stores: a SQLite file and PostgreSQL (the server
// scripts/with-postgres starts). Re-sent and concurrently sent batches store every event once,
// and a PostgreSQL connection killed inside the LLM-call write leaves what was written before it
// and nothing of that write.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/trace/ingest_pipeline.hpp"
#include "fenra/engine/trace/trace_attestation.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "trace_test_support.hpp"

namespace fenra::engine::trace {
namespace {

using records::ReasoningEventType;
using test::Agent;
namespace pg = store::postgres;
namespace sqlite = store::sqlite;

// One store under test: its trace store and directory, a way to seed a signer's keys and to
// count a table's rows.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  virtual const TraceStore& store() const = 0;
  virtual const federation::FederationDirectory& directory() const = 0;
  virtual void seed_agent(const Agent& agent) = 0;
  virtual std::int64_t count(std::string_view table) = 0;
};

class SqliteFileBackend final : public Backend {
 public:
  SqliteFileBackend()
      : path_(std::filesystem::temp_directory_path() /
              ("fenra-trace-ingest-" + std::to_string(::getpid()) + ".db")),
        fx_((remove(), path_.string())),  // a file left by an earlier run goes first
        store_(store::sqlite::make_trace_store(fx_.backend, fx_.directory)) {}
  ~SqliteFileBackend() override {
    store_.reset();
    fx_.directory.reset();
    fx_.backend.reset();
    remove();
  }
  std::string name() const override { return "sqlite file"; }
  const TraceStore& store() const override { return *store_; }
  const federation::FederationDirectory& directory() const override { return *fx_.directory; }
  void seed_agent(const Agent& agent) override { fx_.seed_agent(agent); }
  std::int64_t count(std::string_view table) override { return fx_.count(table); }

 private:
  void remove() const {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_.string() + suffix, ignored);
    }
  }
  std::filesystem::path path_;
  test::SqliteFixture fx_;
  std::unique_ptr<TraceStore> store_;
};

class PostgresBackend final : public Backend {
 public:
  PostgresBackend() : scratch_("fenra_trace_ingest") {
    base::log::Capture quiet;
    backend_ = pg::PostgresBackend::open(scratch_.url(), 8);
    pg::run_migrations(*backend_);
    directory_ = pg::PostgresDirectory::create(backend_);
    store_ = store::postgres::make_trace_store(backend_, directory_);
  }
  ~PostgresBackend() override {
    store_.reset();
    directory_.reset();
    backend_.reset();
  }
  std::string name() const override { return "postgres"; }
  const TraceStore& store() const override { return *store_; }
  const federation::FederationDirectory& directory() const override { return *directory_; }
  void seed_agent(const Agent& agent) override {
    for (const auto& [id, ml_dsa] :
         {std::pair<std::string, std::optional<std::string>>{agent.key_id, std::nullopt},
          {agent.pqc_key_id, agent.ml_dsa_b64()}}) {
      connect().exec(
          "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, "
          "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
          "registration_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) VALUES ($1, $2, $3, "
          "'hybrid', 'agent', $1, '2026-01-01T00:00:00Z', '{}', '\\x00'::bytea, 'sig', $1, "
          "'2026-01-01T00:00:00Z', 'h', now())",
          {pg::PgParam(id), pg::PgParam(agent.ed25519_b64()), pg::PgParam(ml_dsa)});
    }
  }
  std::int64_t count(std::string_view table) override {
    return connect().exec("SELECT COUNT(*) FROM fenralens." + std::string(table)).int64(0, 0);
  }
  pg::PgConnection connect() { return pg::PgConnection::connect(scratch_.url()); }

 private:
  pg::test::ScratchDatabase scratch_;
  std::shared_ptr<pg::PostgresBackend> backend_;
  std::shared_ptr<const pg::PostgresDirectory> directory_;
  std::unique_ptr<TraceStore> store_;
};

std::vector<std::unique_ptr<Backend>> backends() {
  std::vector<std::unique_ptr<Backend>> out;
  out.push_back(std::make_unique<SqliteFileBackend>());
  if (!pg::test::server_url().empty()) {
    out.push_back(std::make_unique<PostgresBackend>());
  } else if (std::getenv("CI")) {
    ADD_FAILURE() << "FENRA_TEST_POSTGRES_URL is not set under CI";
  }
  return out;
}

class TraceIngestBackends : public ::testing::Test {
 protected:
  TraceIngestBackends() : agent_("agent-a", 7), node_("node-key", 40), signer_(node_) {}

  // A signed trace of two components and one LLM call (three rows).
  records::CompleteTrace trace(std::string id) const {
    records::CompleteTrace t = test::make_trace(std::move(id));
    t.components.push_back(test::component(
        ReasoningEventType::LlmCall,
        R"({"handler_name":"h","service_name":"s","duration_ms":3.5,"status":"ok","attempt_index":0})"));
    agent_.sign(t);
    return t;
  }

  BatchSummary ingest(const Backend& b, const std::string& body) const {
    const IngestContext context{b.store(), scrubber_, signer_};
    return run_ingest_pipeline(context, body, VerifyMode::Full);
  }

  Agent agent_;
  Agent node_;
  test::NodeKeySigner signer_;
  NullScrubber scrubber_;
};

TEST_F(TraceIngestBackends, AResentBatchAddsNoEventsAndNoSecondAttestation) {
  for (const std::unique_ptr<Backend>& b : backends()) {
    SCOPED_TRACE(b->name());
    b->seed_agent(agent_);
    const std::string body = test::batch_body({trace("t1"), trace("t2")});
    base::log::Capture quiet;
    EXPECT_EQ(ingest(*b, body), (BatchSummary{2, 6, 0, 2, 0, 2, 2, 0}));
    // The LLM calls have no content key and are stored again; the attestations are minted under
    // the same ids, which the store holds once.
    EXPECT_EQ(ingest(*b, body), (BatchSummary{2, 0, 6, 2, 0, 2, 2, 0}));
    EXPECT_EQ(b->count("trace_events"), 6);
    EXPECT_EQ(b->count("trace_thought_signatures"), 2);
    EXPECT_EQ(b->count("trace_llm_calls"), 4);
    EXPECT_EQ(b->directory().list_local_tier_attestations(std::nullopt, 100).size(), 2u);
  }
}

// The signer's keys are looked up in each store's own directory: a trace verifies against the
// keys the store holds, and a changed trace, an unknown signer and an unknown post-quantum key
// are refused with the same class on each.
TEST_F(TraceIngestBackends, TraceSignaturesVerifyAgainstEachStoresKeys) {
  for (const std::unique_ptr<Backend>& b : backends()) {
    SCOPED_TRACE(b->name());
    b->seed_agent(agent_);
    const records::CompleteTrace good = trace("s1");
    records::CompleteTrace changed = good;
    changed.components[0].data["x"] = base::json::Value(1);
    records::CompleteTrace unknown_signer = good;
    unknown_signer.signature_key_id = "agent-b";
    records::CompleteTrace unknown_pqc = good;
    unknown_pqc.pqc_key_id = "nobody-pqc";
    const auto refusal = [&](const records::CompleteTrace& t) -> std::string {
      try {
        verify_trace_signature(b->store(), t, std::string(64, '0'));
        return "";
      } catch (const IngestError& e) {
        return e.token();
      }
    };
    base::log::Capture quiet;
    EXPECT_EQ(refusal(good), "");
    EXPECT_EQ(refusal(changed), "verify_hybrid_failed");
    EXPECT_EQ(refusal(unknown_signer), "verify_unknown_key");
    EXPECT_EQ(refusal(unknown_pqc), "verify_unknown_key");
  }
}

TEST_F(TraceIngestBackends, ConcurrentBatchesStoreEveryEventOnce) {
  constexpr int kThreads = 6;
  constexpr int kTraces = 8;
  for (const std::unique_ptr<Backend>& b : backends()) {
    SCOPED_TRACE(b->name());
    b->seed_agent(agent_);
    // Every thread sends the same traces, each in its own order, so the batches overlap on every
    // event and every attestation, and take them in different orders.
    std::vector<std::string> bodies;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<records::CompleteTrace> traces;
      for (int i = 0; i < kTraces; ++i)
        traces.push_back(trace("c" + std::to_string((i + t) % kTraces)));
      bodies.push_back(test::batch_body(traces));
    }
    base::log::Capture quiet;
    std::vector<std::future<BatchSummary>> runs;
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    for (int t = 0; t < kThreads; ++t) {
      runs.push_back(std::async(std::launch::async, [&, t] {
        go.wait();
        return ingest(*b, bodies[static_cast<std::size_t>(t)]);
      }));
    }
    start.set_value();
    BatchSummary total;
    for (std::future<BatchSummary>& run : runs) {
      const BatchSummary s = run.get();
      total.trace_events_inserted += s.trace_events_inserted;
      total.trace_events_conflicted += s.trace_events_conflicted;
      total.trace_attestations_minted += s.trace_attestations_minted;
      total.trace_attestations_skipped += s.trace_attestations_skipped;
      total.trace_llm_calls_inserted += s.trace_llm_calls_inserted;
    }
    EXPECT_EQ(total.trace_events_inserted, 3u * kTraces);
    EXPECT_EQ(total.trace_events_conflicted, 3u * kTraces * (kThreads - 1));
    // Every run mints every trace under the same ids; the store holds each once.
    EXPECT_EQ(total.trace_attestations_minted, static_cast<std::uint64_t>(kTraces * kThreads));
    EXPECT_EQ(total.trace_attestations_skipped, 0u);
    EXPECT_EQ(total.trace_llm_calls_inserted, static_cast<std::uint64_t>(kTraces * kThreads));
    EXPECT_EQ(b->count("trace_events"), 3 * kTraces);
    EXPECT_EQ(b->count("trace_thought_signatures"), kTraces);
    EXPECT_EQ(b->directory().list_local_tier_attestations(std::nullopt, 100).size(),
              static_cast<std::size_t>(kTraces));
  }
}

TEST_F(TraceIngestBackends, PostgresConnectionKilledInTheLlmCallWrite) {
  REQUIRE_SERVER();
  PostgresBackend b;
  b.seed_agent(agent_);
  const std::string body = test::batch_body({trace("k1"), trace("k2")});

  // A second session holds the LLM-call table, so the batch's insert waits on it inside its
  // transaction; a third one finds that backend waiting and terminates it.
  pg::PgConnection holder = b.connect();
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE fenralens.trace_llm_calls IN ACCESS EXCLUSIVE MODE");
  base::log::Capture quiet;
  std::future<std::string> run = std::async(std::launch::async, [&]() -> std::string {
    try {
      ingest(b, body);
    } catch (const IngestError& e) {
      return e.what();
    }
    return "accepted";
  });
  pg::PgConnection killer = b.connect();
  bool killed = false;
  std::string seen;
  test_support::eventually([&] {
    const pg::PgResult waiting = killer.exec(
        "SELECT pid::bigint AS pid, coalesce(wait_event_type, '') || ' ' || left(query, 60) AS q "
        "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
    seen.clear();
    for (int r = 0; r < waiting.rows() && !killed; ++r) {
      const std::string q = waiting.text(r, "q");
      seen += q + "\n";
      if (q.starts_with("Lock INSERT INTO fenralens.trace_llm_calls ")) {
        killer.exec("SELECT pg_terminate_backend($1::int)", {pg::PgParam(waiting.int64(r, "pid"))});
        killed = true;
      }
    }
    return killed;
  });
  // Whatever happened, the batch must not stay blocked behind the held lock.
  holder.exec("ROLLBACK");
  const std::string failure = run.get();
  ASSERT_TRUE(killed) << "the LLM-call insert never waited on the lock; sessions:\n" << seen;

  EXPECT_EQ(failure.rfind("store: backend: insert trace_llm_calls: ", 0), 0u) << failure;
  // The attestations and the trace events were stored before; of the LLM calls nothing.
  EXPECT_EQ(b.directory().list_local_tier_attestations(std::nullopt, 100).size(), 2u);
  EXPECT_EQ(b.count("trace_events"), 6);
  EXPECT_EQ(b.count("trace_llm_calls"), 0);

  // The pool replaces the dead connection: the batch sent again completes.
  EXPECT_EQ(ingest(b, body), (BatchSummary{2, 0, 6, 2, 0, 2, 2, 0}));
  EXPECT_EQ(b.count("trace_llm_calls"), 2);
}

TEST_F(TraceIngestBackends, FeaturesLandOnPostgresRowsOnly) {
  for (const std::unique_ptr<Backend>& b : backends()) {
    SCOPED_TRACE(b->name());
    b->seed_agent(agent_);
    base::log::Capture log;
    ingest(*b, test::batch_body({trace("f1"), trace("f2")}));
    const std::int64_t with_features =
        b->count("trace_events WHERE extracted_features IS NOT NULL");
    EXPECT_EQ(with_features, b->name() == "postgres" ? 6 : 0);
    for (const base::log::Event& e : log.events()) {
      EXPECT_NE(e.message,
                "pipeline extract UPDATE failed; rows landed with extracted_features=NULL");
    }
  }
}

}  // namespace
}  // namespace fenra::engine::trace
