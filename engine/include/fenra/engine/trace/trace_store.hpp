#pragma once

// The trace store and records of the backend the engine opened (fenra/store/trace.hpp), by the
// names trace ingest and its pipeline use.

#include <memory>

#include "fenra/store/trace.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::trace {

using store::trace::FeatureEntry;
using store::trace::LiveKeySample;
using store::trace::TraceEventCounts;
using store::trace::TraceRecords;
using store::trace::TraceStore;

// Each null when the parts hold no store or one that keeps no traces.
std::shared_ptr<TraceStore> trace_store_of(const EngineParts& parts);
std::shared_ptr<TraceRecords> trace_records_of(const EngineParts& parts);

}  // namespace fenra::engine::trace
