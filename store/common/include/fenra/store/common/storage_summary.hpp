#pragma once

// How full a store is: the database size and, per table, its row count and the oldest and
// newest instant of its time column, plus the newest admission instant of the trace-events
// table (the trace plane's liveness signal). store::Backend::storage_summary reads it; the
// SQLite store holds the writer lock for the whole read, so writes wait until it is done; the
// PostgreSQL store runs its queries one after another on one pooled connection outside a
// transaction. Also the pieces both relational stores build it from.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"

namespace fenra::store {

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

namespace summary {

// A failure of the summary; what() is the text the caller reports.
class SummaryFailure : public base::Error {
 public:
  using base::Error::Error;
};

// The tables every summary names, with each store's name for them.
struct MainTable {
  TableUsage StorageSummary::*member;
  std::string_view sqlite_name;
  std::string_view postgres_name;
  std::string_view time_column;
  std::optional<std::string_view> admission_column;
};

inline constexpr std::array<MainTable, 6> kMainTables{{
    {&StorageSummary::trace_events, "trace_events", "fenralens.trace_events", "ts", "admitted_at"},
    {&StorageSummary::trace_llm_calls, "trace_llm_calls", "fenralens.trace_llm_calls", "ts",
     std::nullopt},
    {&StorageSummary::detection_events, "fenralens_derived_detection_events",
     "fenralens_derived.detection_events", "ts", std::nullopt},
    {&StorageSummary::audit_log, "fenralens_audit_log", "fenralens.audit_log", "recorded_at",
     std::nullopt},
    {&StorageSummary::outbound_queue, "edge_outbound_queue", "fenralens.edge_outbound_queue",
     "enqueued_at", std::nullopt},
    {&StorageSummary::federation_keys, "federation_keys", "fenralens.federation_keys",
     "valid_from", std::nullopt},
}};

// The time column of a listed table, by exact bare name.

// The time column of a table by its bare name; none for a table without one.
std::optional<std::string_view> time_column_of(std::string_view bare);
// An identifier as SQL quotes it ("a""b"); a qualified name quoted per part.
std::string quoted(std::string_view name);
std::string quoted_qualified(std::string_view name);
// The bytes no table accounts for.
void finish(StorageSummary& summary);

}  // namespace summary
}  // namespace fenra::store
