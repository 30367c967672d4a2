// Trace batch insert on PostgreSQL against two references in the same run: the SQLite store's
// insert of the same rows, and the physical limit, a bare multi-row INSERT of the same rows
// through libpq (one statement per batch, every value already in its parameter text, plus one
// signature row per thought) in one transaction. Each side writes a migrated database of its
// own, so the dedup index and every analytics index are maintained alike; the ratio to the bare
// insert is the cost of building the rows' parameters, the admission probe and the transaction.
//
// The server comes from FENRA_TEST_POSTGRES_URL (scripts/with-postgres); without it the
// PostgreSQL benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/trace_insert.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "trace_rows.hpp"

namespace {

namespace pg = fenra::store::postgres;
namespace sqlite = fenra::store::sqlite;
using fenra::records::ReasoningEventType;
using fenra::records::TraceEventRow;

using fenra::bench::kBatchRows;  // 21,504 parameters: well inside one statement's limit
using fenra::bench::ScratchSqlite;
using fenra::bench::ThoughtSignatures;

std::string server_url() {
  const char* url = std::getenv("FENRA_TEST_POSTGRES_URL");
  return url ? url : "";
}

// A migrated database of its own on the test server, dropped at the end.
class ScratchPostgres {
 public:
  explicit ScratchPostgres(const char* tag) {
    static std::atomic<int> counter{0};
    name_ = "fenra_bench_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" +
            std::to_string(++counter);
    pg::PgConnection::connect(server_url()).exec_script("CREATE DATABASE " + name_);
    const std::string url = server_url();
    backend_ = pg::PostgresBackend::open(url.substr(0, url.rfind('/') + 1) + name_, 2);
    fenra::base::log::Capture quiet;
    pg::run_migrations(*backend_);
  }
  ~ScratchPostgres() {
    backend_.reset();
    try {
      pg::PgConnection::connect(server_url())
          .exec_script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const pg::PgError&) {
    }
  }
  pg::PgPool& pool() { return backend_->pool(); }

 private:
  std::string name_;
  std::shared_ptr<pg::PostgresBackend> backend_;
};

// One batch of distinct rows; the first event of each thought carries the thought's ML-DSA-65
// signature.
std::vector<TraceEventRow> make_batch(std::uint64_t batch) {
  return fenra::bench::make_trace_batch(batch, ThoughtSignatures::kFirstOfEachThought);
}

// The bare side's statement and parameters, computed before it is timed.
struct BareBatch {
  std::string sql;
  std::vector<pg::PgParam> params;
  std::vector<std::vector<pg::PgParam>> signatures;  // one statement per signed thought
};

constexpr std::string_view kBareSignatureSql =
    "INSERT INTO fenralens.trace_thought_signatures (thought_id, signature_ml_dsa_65, "
    "pqc_key_id) VALUES ($1, $2, $3) ON CONFLICT (thought_id) DO NOTHING";

BareBatch bare_batch(const std::vector<TraceEventRow>& rows) {
  BareBatch out{pg::trace_events_insert_sql(rows.size()), {}, {}};
  out.params.reserve(rows.size() * pg::kTraceEventInsertColumnCount);
  const pg::PgParam admitted(fenra::base::Instant::now());
  for (const TraceEventRow& row : rows) {
    std::string payload = "{";
    for (const auto& [name, value] : row.payload) {
      if (payload.size() > 1) payload += ',';
      fenra::base::json::write_string(name, payload);
      payload += ':';
      fenra::base::json::write_compact(value, payload);
    }
    payload += '}';
    const pg::TraceAuditColumns audit = pg::trace_audit_columns(row);
    auto& p = out.params;
    p.emplace_back(row.trace_id);
    p.emplace_back(row.thought_id);
    p.emplace_back(row.task_id);
    p.emplace_back(row.step_point);
    p.emplace_back(fenra::records::word(row.event_type));
    p.emplace_back(static_cast<std::int64_t>(row.attempt_index));
    p.emplace_back(row.ts);
    p.emplace_back(row.agent_name);
    p.emplace_back(row.agent_id_hash);
    p.emplace_back(row.cognitive_state);
    p.emplace_back(fenra::records::word(row.trace_level));
    p.emplace_back(payload);
    p.emplace_back(row.cost_llm_calls);
    p.emplace_back(row.cost_tokens);
    p.emplace_back(row.cost_usd);
    p.emplace_back(row.signature);
    p.emplace_back(row.signing_key_id);
    p.emplace_back(row.signature_verified);
    p.emplace_back(row.schema_version);
    p.emplace_back(row.pii_scrubbed);
    p.emplace_back(audit.audit_sequence_number);
    p.emplace_back(audit.audit_entry_hash);
    p.emplace_back(audit.audit_signature);
    p.emplace_back(row.original_content_hash);
    p.emplace_back(row.scrub_signature);
    p.emplace_back(row.scrub_key_id);
    p.emplace_back(row.scrub_timestamp);
    p.emplace_back(row.agent_role);
    p.emplace_back(row.agent_template);
    p.emplace_back(row.deployment_domain);
    p.emplace_back(row.deployment_type);
    p.emplace_back(row.deployment_region);
    p.emplace_back(row.deployment_trust_mode);
    p.emplace_back(fenra::records::word(row.verification_source));
    p.emplace_back(row.cohort_scope);
    p.emplace_back(row.cohort_target_id);
    p.emplace_back(row.pqc_key_id);
    p.emplace_back(static_cast<int>(sqlite::trace_dedup_shard_key(
        row.agent_id_hash, row.trace_id, row.thought_id, row.event_type, row.attempt_index)));
    p.emplace_back(row.scrub_ner_ran);
    p.emplace_back(row.scrub_applied_trace_level);
    p.emplace_back(row.scrub_model_digest);
    p.push_back(admitted);
    if (row.signature_ml_dsa_65) {
      out.signatures.push_back({pg::PgParam(row.thought_id), pg::PgParam(*row.signature_ml_dsa_65),
                                pg::PgParam(row.pqc_key_id)});
    }
  }
  return out;
}

void bare_insert(pg::PgConnection& connection, const BareBatch& batch) {
  connection.exec("BEGIN");
  connection.exec(batch.sql, batch.params);
  for (const auto& signature : batch.signatures) connection.exec(kBareSignatureSql, signature);
  connection.exec("COMMIT");
}

bool skip_without_server(benchmark::State& state) {
  if (!server_url().empty()) return false;
  state.SkipWithError("FENRA_TEST_POSTGRES_URL is not set (run under scripts/with-postgres)");
  return true;
}

void BM_PostgresTraceInsert(benchmark::State& state) {
  if (skip_without_server(state)) return;
  ScratchPostgres scratch("store");
  std::uint64_t batch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<TraceEventRow> rows = make_batch(batch++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(pg::insert_trace_events(scratch.pool(), rows));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchRows));
}
BENCHMARK(BM_PostgresTraceInsert)->Unit(benchmark::kMillisecond);

void BM_BarePostgresTraceInsert(benchmark::State& state) {
  if (skip_without_server(state)) return;
  ScratchPostgres scratch("bare");
  pg::PgPool::Client client = scratch.pool().get();
  std::uint64_t batch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const BareBatch values = bare_batch(make_batch(batch++));
    state.ResumeTiming();
    bare_insert(*client, values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchRows));
}
BENCHMARK(BM_BarePostgresTraceInsert)->Unit(benchmark::kMillisecond);

// The three sides in one loop, batch by batch, so that machine noise falls on all alike. Reports
// rows per second of each and the PostgreSQL store's over the bare insert's and over SQLite's.
void BM_PostgresTraceInsertRatio(benchmark::State& state) {
  if (skip_without_server(state)) return;
  ScratchPostgres store("ratio_store");
  ScratchPostgres bare("ratio_bare");
  ScratchSqlite lite("pg-ratio-sqlite");
  pg::PgPool::Client bare_client = bare.pool().get();
  std::chrono::nanoseconds store_time{0}, bare_time{0}, sqlite_time{0};
  std::uint64_t batch = 0;
  for (auto _ : state) {
    const std::vector<TraceEventRow> rows = make_batch(batch++);
    const BareBatch values = bare_batch(rows);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pg::insert_trace_events(store.pool(), rows));
    const auto t1 = std::chrono::steady_clock::now();
    bare_insert(*bare_client, values);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sqlite::insert_trace_events(lite.connection(), rows));
    const auto t3 = std::chrono::steady_clock::now();
    store_time += t1 - t0;
    bare_time += t2 - t1;
    sqlite_time += t3 - t2;
  }
  const double rows = static_cast<double>(state.iterations() * kBatchRows);
  auto rate = [rows](std::chrono::nanoseconds t) {
    return rows / std::chrono::duration<double>(t).count();
  };
  state.counters["pg_rows_per_s"] = rate(store_time);
  state.counters["bare_pg_rows_per_s"] = rate(bare_time);
  state.counters["sqlite_rows_per_s"] = rate(sqlite_time);
  state.counters["ratio_vs_bare"] = rate(store_time) / rate(bare_time);
  state.counters["ratio_vs_sqlite"] = rate(store_time) / rate(sqlite_time);
}
BENCHMARK(BM_PostgresTraceInsertRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
