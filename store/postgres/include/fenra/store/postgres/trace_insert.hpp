#pragma once

// The PostgreSQL write of one ingested trace batch: every component event becomes one row of
// fenralens.trace_events, every row that carries an ML-DSA-65 signature offers it to
// fenralens.trace_thought_signatures, and the whole batch shares one node-local admission
// instant. The rows sent here have already passed signature verification, scrubbing and the
// writer's scope checks.
//
// Idempotent per event: an event already stored under the seven-column dedup key is left as it
// is (its admitted_at included) and counted as a conflict. A batch lands whole or not at all.
//
// Threads: any number of batches may run at once, each on its own pooled connection.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/common/trace_columns.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

struct TraceInsertCounts {
  std::uint64_t inserted = 0;    // rows the insert statement added
  std::uint64_t conflicted = 0;  // the batch length minus inserted, never below zero

  bool operator==(const TraceInsertCounts&) const = default;
};

// The column list, the audit-column rule, the dedup shard and the admission-instant rule are
// shared with the SQLite write (store/trace_columns.hpp).
using store::kTraceEventInsertColumnCount;
using store::next_trace_admission_instant;
using store::trace_audit_columns;
using store::trace_event_insert_columns;
using store::TraceAuditColumns;

// "INSERT INTO fenralens.trace_events (<columns>) VALUES ($1,...,$42),($43,...),... ON CONFLICT
// (<dedup key>) DO NOTHING" for `rows` groups (at least one). Only placeholders: no value ever
// enters the text.
std::string trace_events_insert_sql(std::size_t rows);

// Stores `rows` in one transaction on a client taken with pool_get_with_retry, inserted in the
// order of the dedup key (so that concurrent batches sharing events cannot deadlock).
// The rows' own admitted_at and pubkey_ml_dsa_65 are not read. An empty batch returns {0, 0}
// without taking a client.
//
// Throws StoreError::Backend: the retrying pool get's error unchanged, or "begin tx: {e}",
// "read max admitted_at: {e}", "decode max admitted_at: {e}", "attempt_index {n} exceeds
// i32::MAX (postgres INT)", "insert trace_events: {e}", "insert trace_thought_signatures: {e}",
// "commit: {e}". After any of them nothing of the batch is stored and the caller may resend it
// whole. Rows go 42 parameters each in multi-row statements of at most 65,535 parameters (1,560
// rows), as many as the batch needs, all in the one transaction.
TraceInsertCounts insert_trace_events(PgPool& pool, std::span<const records::TraceEventRow> rows);

// "INSERT INTO fenralens.trace_llm_calls (<26 columns>) VALUES ($1,...,$26),($27,...),..." for
// `rows` groups (at least one); no conflict clause: the table has only its generated call_id.
std::string trace_llm_calls_insert_sql(std::size_t rows);

// Stores `rows` in order in one transaction, 2,520 rows (65,535 parameters) at most per
// statement, and answers the rows inserted.
// An empty list takes no client. Throws StoreError::Backend: the pool get's error unchanged,
// "begin tx: {e}", "parent_attempt_index {n} exceeds i32::MAX" / "attempt_index {n} exceeds
// i32::MAX" (checked in that order, row by row, before anything is sent), "insert
// trace_llm_calls: {e}", "commit llm_calls: {e}"; nothing of the list stays after any of them.
std::uint64_t insert_trace_llm_calls(PgPool& pool, std::span<const records::LlmCallRow> rows);

// Sets extracted_features of every row of (trace_ids[i], thought_ids[i]) to features[i] (JSON
// text), all in one statement outside any transaction; the three lists have one length. An empty
// list takes no client. Throws StoreError::Backend "update_features_batch: {e}", {e} the pool
// get's message or the statement's error.
void update_trace_features(PgPool& pool, std::span<const std::string> trace_ids,
                           std::span<const std::string> thought_ids,
                           std::span<const std::string> features);

}  // namespace fenra::store::postgres
