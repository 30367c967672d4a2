#include "node/node_state/storage_summary.hpp"

#include <array>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::node::node_state {

std::variant<StorageSummary, std::string> storage_summary(const engine::EngineParts& engine) {
  try {
    if (!engine.backend) return std::string("no store backend");
    return engine.backend->storage_summary();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

std::variant<TraceCorpusAggregate, std::string> trace_corpus_aggregate(
    const std::variant<StorageSummary, std::string>& summary) {
  if (const auto* error = std::get_if<std::string>(&summary)) {
    return "read the trace corpus aggregate: " + *error;
  }
  const StorageSummary& s = std::get<StorageSummary>(summary);
  return TraceCorpusAggregate{s.trace_events.rows, s.trace_events.newest_admitted_at};
}

std::variant<StoreFootprint, std::string> store_footprint(
    const std::variant<StorageSummary, std::string>& summary) {
  if (const auto* error = std::get_if<std::string>(&summary)) return *error;
  const StorageSummary& s = std::get<StorageSummary>(summary);
  StoreFootprint out;
  for (const auto& [name, usage] : s.tables) {
    out.tables.push_back(StoreTable{name, usage.rows, usage.size_bytes});
  }
  out.total_disk_bytes = s.database_size_bytes;
  out.dark_bytes = s.unattributed_bytes;
  out.bytes_measurable = false;  // the summary measures no per-table size
  return out;
}

}  // namespace fenra::server::node::node_state
