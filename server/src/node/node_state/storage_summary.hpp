#pragma once

// The engine's one read of how full its store is (store::Backend::storage_summary, whose types
// these are), and what the node's views make of it. Reads only. Blocking.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "node/node_state/intake_readings.hpp"
#include "fenra/store/common/storage_summary.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::node::node_state {

// The summary types are the store's.
using store::StorageSummary;
using store::TableUsage;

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
