#pragma once

// The two erasure primitives over an agent's trace corpus, one transaction each on the engine's
// relational store (SQLite writer under its mutex, or one pooled PostgreSQL client):
//
// - delete_traces_for_agent removes what one signing key of an agent wrote: the agent's
//   trace_events signed by that key, the trace_llm_calls of the traces those events belong to
//   (by trace_id, whoever signed the trace's other events) and, when asked, the agent's own key
//   row with the revocations and attestations that name it. The signing key is the scope of the
//   request: traces of the agent under another key stay.
// - delete_traces_for_agent_id_hash removes the agent's whole corpus under every key and turns
//   the detections derived from it into tombstones (trace link, body digest and canonical bytes
//   cleared, erased_at stamped once; the analytics columns stay).
//
// Neither checks who asks: the caller verifies the request. Both are idempotent (a repeat finds
// nothing and reports zeros) and leave one hard_case_events row of kind "trace_erasure" when
// they removed or tombstoned anything; with nothing found they write nothing. A failure rolls the
// whole transaction back and is a store::StoreError of the backend kind: on SQLite "dsar tx: " or
// "erasure tx: " and the SQLite text, on PostgreSQL the failing step's own label.

#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::store::sqlite {
class SqliteBackend;
}
namespace fenra::store::postgres {
class PgPool;
}

namespace fenra::engine::trace {

struct DsarDeleteReport {
  std::uint64_t trace_events_deleted = 0;
  std::uint64_t trace_llm_calls_deleted = 0;
  std::uint64_t federation_keys_deleted = 0;          // 0 unless the key row was included
  std::uint64_t federation_attestations_deleted = 0;  // likewise
  std::uint64_t federation_revocations_deleted = 0;   // likewise
  base::Instant deleted_at;                           // read just after the commit

  bool operator==(const DsarDeleteReport&) const = default;
};

struct TraceErasureReport {
  std::uint64_t trace_events = 0;
  std::uint64_t trace_llm_calls = 0;
  std::uint64_t detection_events_tombstoned =
      0;                    // by this call; earlier tombstones stay as they are
  base::Instant erased_at;  // the caller's instant, also stamped on tombstones and the audit row

  bool operator==(const TraceErasureReport&) const = default;
};

// The strings are matched as given (an empty one matches only empty columns).
DsarDeleteReport delete_traces_for_agent_sqlite(store::sqlite::SqliteBackend& backend,
                                                const std::string& agent_id_hash,
                                                const std::string& signature_key_id,
                                                bool include_federation_key);
DsarDeleteReport delete_traces_for_agent_postgres(store::postgres::PgPool& pool,
                                                  const std::string& agent_id_hash,
                                                  const std::string& signature_key_id,
                                                  bool include_federation_key);

// `erased_at` is taken by the caller before the transaction starts (the Engine door reads the
// clock).
TraceErasureReport delete_traces_for_agent_id_hash_sqlite(store::sqlite::SqliteBackend& backend,
                                                          const std::string& agent_id_hash,
                                                          base::Instant erased_at);
TraceErasureReport delete_traces_for_agent_id_hash_postgres(store::postgres::PgPool& pool,
                                                            const std::string& agent_id_hash,
                                                            base::Instant erased_at);

// The reports as the Engine hands them out: compact JSON objects with the fields in declaration
// order, counts as integers and the instant as RFC 3339 with "+00:00".
std::string write_json(const DsarDeleteReport& report);
std::string write_json(const TraceErasureReport& report);

}  // namespace fenra::engine::trace
