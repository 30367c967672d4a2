#pragma once

// The SQLite write of one ingested trace batch: every component event becomes one row of
// trace_events, every thought that carries an ML-DSA-65 signature one row of
// trace_thought_signatures, and the whole batch shares one node-local admission instant.
//
// Every LLM call of the batch becomes one row of trace_llm_calls, in a transaction of its own.
//
// Idempotent per event: an event already stored (same dedup key) is left untouched and counted
// as a conflict. A batch lands whole or not at all.
//
// Threads: runs on the writer connection, which the caller holds exclusively (under the writer
// mutex) for the whole call.

#include <cstdint>
#include <span>
#include <string_view>

#include "fenra/records/llm_call_row.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/common/trace_columns.hpp"

namespace fenra::store::sqlite {

class Connection;

struct TraceInsertCounts {
  std::uint64_t inserted = 0;    // rows trace_events took
  std::uint64_t conflicted = 0;  // the batch length minus inserted

  bool operator==(const TraceInsertCounts&) const = default;
};

// The dedup shard of a row (shared with the PostgreSQL write and the backfills).
using store::trace_dedup_shard_key;

// The statements insert_trace_events prepares: one trace_events row (42 parameters, in the
// column order they name; a row already stored under the dedup key is skipped), and one
// trace_thought_signatures row (a thought already signed is skipped). Shared with the benchmark
// that measures the insert against bare SQLite calls.
extern const std::string_view kTraceEventInsertSql;
extern const std::string_view kThoughtSignatureInsertSql;

// Stores `rows` in batch order in one transaction on `writer`. The rows' own admitted_at and
// pubkey_ml_dsa_65 are not read: the batch is stamped here, and the public key lives with the
// key record. An empty batch returns {0, 0} without touching the database.
//
// Throws SqliteStoreError (kind kBackend, "insert trace_events: <database error>") for any failure;
// the transaction is rolled back first, so nothing of the batch stays.
TraceInsertCounts insert_trace_events(Connection& writer,
                                      std::span<const records::TraceEventRow> rows);

// One trace_llm_calls row: the 26 columns after call_id, ?1 to ?26. The table keys rows by a
// generated call_id only, so the same call written twice is stored twice.
extern const std::string_view kTraceLlmCallInsertSql;

// Stores `rows` in order in one transaction on `writer` and answers how many were inserted
// (all of them). An empty list touches nothing. Throws SqliteStoreError (kBackend, "insert
// trace_llm_calls: <database error>") after rolling the whole list back.
std::uint64_t insert_trace_llm_calls(Connection& writer, std::span<const records::LlmCallRow> rows);

}  // namespace fenra::store::sqlite
