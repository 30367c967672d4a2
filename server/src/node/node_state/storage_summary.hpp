#pragma once

// The engine's one read of how full its store is: the database size and, per table, its row
// count and the oldest and newest instant of its time column, plus the newest admission instant
// of the trace-events table (the trace plane's liveness signal). Reads only. SQLite holds the
// writer lock for the whole read, so writes wait until it is done; PostgreSQL runs its queries
// one after another on one pooled connection outside a transaction. Blocking.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "node/node_state/intake_readings.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::node::node_state {

struct TableUsage {
  std::uint64_t size_bytes = 0;  // always 0: no per-table size is measured
  std::uint64_t rows = 0;
  std::optional<base::Instant> oldest;
  std::optional<base::Instant> newest;
  std::optional<base::Instant> newest_admitted_at;  // the trace-events table only
};

struct StorageSummary {
  std::uint64_t database_size_bytes = 0;
  TableUsage trace_events;
  TableUsage trace_llm_calls;
  TableUsage detection_events;
  TableUsage audit_log;
  TableUsage outbound_queue;
  TableUsage federation_keys;
  std::map<std::string, TableUsage> tables;  // by bare table name
  std::uint64_t unattributed_bytes = 0;
};

// The summary, or the first failure's text (nothing partial). An engine without a store
// backend fails with "no store backend".
std::variant<StorageSummary, std::string> storage_summary(const engine::EngineParts& engine);

// The trace-corpus aggregate of a summary read, or "read the trace corpus aggregate: {error}".
std::variant<TraceCorpusAggregate, std::string> trace_corpus_aggregate(
    const std::variant<StorageSummary, std::string>& summary);
// The footprint the operator view shows of a summary read, or the read error's text.
std::variant<StoreFootprint, std::string> store_footprint(
    const std::variant<StorageSummary, std::string>& summary);

}  // namespace fenra::server::node::node_state
