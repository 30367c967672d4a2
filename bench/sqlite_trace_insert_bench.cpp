// Trace batch insert on SQLite against the physical limit: the same rows inserted with bare
// sqlite3 calls in one transaction, every value already in its stored text. Both write the same
// migrated schema (the dedup index and every analytics index included) in files of their own
// with the store's pragmas, so the ratio is the cost of building the rows' column values, the
// admission probe and the thought-signature pass. Target: at least 0.7.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "trace_rows.hpp"

namespace {

namespace sqlite = fenra::store::sqlite;
using fenra::records::ReasoningEventType;
using fenra::records::TraceEventRow;

using fenra::bench::kBatchRows;
using fenra::bench::ThoughtSignatures;
using ScratchDatabase = fenra::bench::ScratchSqlite;

std::vector<TraceEventRow> make_batch(std::uint64_t batch) {
  return fenra::bench::make_trace_batch(batch, ThoughtSignatures::kEveryRow);
}

// The rows' 42 column values in their stored text, computed before the bare insert is timed.
struct BareRow {
  std::vector<std::string> text;      // by parameter, empty for NULL or numbers
  std::vector<std::int64_t> integer;  // by parameter
  bool first_of_thought = false;      // carries the thought's signature row
  std::string signature_ml_dsa_65;
};

std::string record_instant(fenra::base::Instant instant) {
  std::string text = fenra::base::format_rfc3339(instant);
  text.pop_back();
  return text + "+00:00";
}

std::vector<BareRow> bare_rows(const std::vector<TraceEventRow>& rows) {
  std::vector<BareRow> out;
  out.reserve(rows.size());
  for (const TraceEventRow& row : rows) {
    BareRow bare;
    bare.text.resize(43);
    bare.integer.resize(43);
    std::string payload = "{";
    for (const auto& [name, value] : row.payload) {
      if (payload.size() > 1) payload += ',';
      fenra::base::json::write_string(name, payload);
      payload += ':';
      fenra::base::json::write_compact_sorted(value, payload);
    }
    payload += '}';
    bare.text[1] = row.trace_id;
    bare.text[2] = row.thought_id;
    bare.text[3] = *row.task_id;
    bare.text[5] = std::string(fenra::records::word(row.event_type));
    bare.integer[6] = row.attempt_index;
    bare.text[7] = record_instant(row.ts);
    bare.text[8] = *row.agent_name;
    bare.text[9] = row.agent_id_hash;
    bare.text[10] = *row.cognitive_state;
    bare.text[11] = std::string(fenra::records::word(row.trace_level));
    bare.text[12] = payload;
    bare.text[16] = row.signature;
    bare.text[17] = row.signing_key_id;
    bare.integer[18] = 1;
    bare.text[19] = row.schema_version;
    bare.integer[20] = 1;
    bare.text[24] = *row.original_content_hash;
    bare.text[25] = *row.scrub_signature;
    bare.text[26] = *row.scrub_key_id;
    bare.text[27] = record_instant(*row.scrub_timestamp);
    bare.text[30] = *row.deployment_domain;
    bare.text[31] = *row.deployment_type;
    bare.text[34] = "persist";
    bare.text[35] = row.cohort_scope;
    bare.text[37] = *row.pqc_key_id;
    bare.integer[38] = sqlite::trace_dedup_shard_key(
        row.agent_id_hash, row.trace_id, row.thought_id, row.event_type, row.attempt_index);
    bare.integer[39] = 1;
    bare.text[40] = *row.scrub_applied_trace_level;
    bare.text[42] = "2025-06-01T12:00:00.000000Z";
    bare.first_of_thought = out.empty() || out.back().text[2] != row.thought_id;
    bare.signature_ml_dsa_65 = *row.signature_ml_dsa_65;
    out.push_back(std::move(bare));
  }
  return out;
}

struct BareStatements {
  explicit BareStatements(sqlite3* db) : db(db) {
    prepare(sqlite::kTraceEventInsertSql, &event);
    prepare(sqlite::kThoughtSignatureInsertSql, &signature);
  }
  // The store's own statement texts, so both sides write exactly the same rows.
  void prepare(std::string_view sql, sqlite3_stmt** out) const {
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), out, nullptr);
  }
  ~BareStatements() {
    sqlite3_finalize(event);
    sqlite3_finalize(signature);
  }
  sqlite3* db;
  sqlite3_stmt* event = nullptr;
  sqlite3_stmt* signature = nullptr;
};

// The bare insert: one transaction, prepared statements, every value bound without a copy, and
// one signature row per thought (the rows arrive grouped by thought).
void bare_insert(const BareStatements& bare, const std::vector<BareRow>& rows) {
  sqlite3_stmt* insert = bare.event;
  sqlite3_exec(bare.db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
  for (const BareRow& row : rows) {
    for (int p = 1; p <= 42; ++p) {
      switch (p) {
        case 6:
        case 18:
        case 20:
        case 38:
        case 39:
          sqlite3_bind_int64(insert, p, row.integer[p]);
          break;
        case 14:
          sqlite3_bind_int64(insert, p, 1200);
          break;
        case 15:
          sqlite3_bind_double(insert, p, 0.0031);
          break;
        default:
          if (row.text[p].empty()) {
            sqlite3_bind_null(insert, p);
          } else {
            sqlite3_bind_text(insert, p, row.text[p].data(), static_cast<int>(row.text[p].size()),
                              SQLITE_STATIC);
          }
      }
    }
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  for (const BareRow& row : rows) {
    if (!row.first_of_thought) continue;
    sqlite3_bind_text(bare.signature, 1, row.text[2].data(), static_cast<int>(row.text[2].size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(bare.signature, 2, row.signature_ml_dsa_65.data(),
                      static_cast<int>(row.signature_ml_dsa_65.size()), SQLITE_STATIC);
    sqlite3_bind_text(bare.signature, 3, row.text[37].data(), static_cast<int>(row.text[37].size()),
                      SQLITE_STATIC);
    sqlite3_step(bare.signature);
    sqlite3_reset(bare.signature);
  }
  sqlite3_exec(bare.db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_TraceInsert(benchmark::State& state) {
  ScratchDatabase scratch("store");
  std::uint64_t batch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<TraceEventRow> rows = make_batch(batch++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(sqlite::insert_trace_events(scratch.connection(), rows));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchRows));
}
BENCHMARK(BM_TraceInsert)->Unit(benchmark::kMillisecond);

void BM_BareSqliteTraceInsert(benchmark::State& state) {
  ScratchDatabase scratch("bare");
  const BareStatements statements(scratch.connection().handle());
  std::uint64_t batch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<BareRow> rows = bare_rows(make_batch(batch++));
    state.ResumeTiming();
    bare_insert(statements, rows);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchRows));
}
BENCHMARK(BM_BareSqliteTraceInsert)->Unit(benchmark::kMillisecond);

// Both sides in one loop, batch by batch, so that machine noise falls on both alike; reports the
// store's rows per second over the bare ones as `ratio`.
void BM_TraceInsertRatio(benchmark::State& state) {
  ScratchDatabase store("ratio-store");
  ScratchDatabase bare("ratio-bare");
  const BareStatements statements(bare.connection().handle());
  std::chrono::nanoseconds store_time{0};
  std::chrono::nanoseconds bare_time{0};
  std::uint64_t batch = 0;
  for (auto _ : state) {
    const std::vector<TraceEventRow> rows = make_batch(batch++);
    const std::vector<BareRow> values = bare_rows(rows);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sqlite::insert_trace_events(store.connection(), rows));
    const auto t1 = std::chrono::steady_clock::now();
    bare_insert(statements, values);
    const auto t2 = std::chrono::steady_clock::now();
    store_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double rows = static_cast<double>(state.iterations() * kBatchRows);
  const double store_rate = rows / std::chrono::duration<double>(store_time).count();
  const double bare_rate = rows / std::chrono::duration<double>(bare_time).count();
  state.counters["store_rows_per_s"] = store_rate;
  state.counters["bare_rows_per_s"] = bare_rate;
  state.counters["ratio"] = store_rate / bare_rate;
}
BENCHMARK(BM_TraceInsertRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
