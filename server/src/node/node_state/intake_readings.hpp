#pragma once

// The operator view's readings of the node's own intake and storage: whether the trace plane is
// being fed (banded against the read instant), whether the HTTP ingest gate is refusing a
// stuck producer, and the store's footprint with what it cannot measure. Pure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::server::node::node_state {

struct TraceCorpusAggregate {
  std::uint64_t rows = 0;
  std::optional<base::Instant> last_admitted_at;  // MAX(trace_events.admitted_at)
};

struct IngestRefusalSnapshot {
  bool readable = true;
  std::uint64_t accepted_total = 0;
  std::uint64_t refused_total = 0;
  std::uint64_t refusals_in_window = 0;
  std::uint64_t unattributed_in_window = 0;
  std::uint64_t distinct_signers = 0;
  std::vector<std::pair<std::string, std::uint64_t>> top_signers;
  std::map<std::string, std::uint64_t> by_kind;
  base::Instant observed_since;
  std::int64_t window_seconds = 3600;
  bool window_truncated = false;
};

struct StoreTable {
  std::string name;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
};
struct StoreFootprint {
  std::vector<StoreTable> tables;
  std::uint64_t total_disk_bytes = 0;
  std::uint64_t dark_bytes = 0;
  bool bytes_measurable = false;
};

// The aggregate, or the read error's text.
base::json::Value build_trace_plane_reading(
    const std::variant<TraceCorpusAggregate, std::string>& aggregate, base::Instant now);
// None: the process has not mounted the ingest route.
base::json::Value build_ingest_reading(const std::optional<IngestRefusalSnapshot>& snapshot);
// The footprint, or the read error's text.
base::json::Value build_store_reading(const std::variant<StoreFootprint, std::string>& footprint);

}  // namespace fenra::server::node::node_state
