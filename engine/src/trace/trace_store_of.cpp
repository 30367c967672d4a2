/*
 * Hands out the trace store, trace records and trace analytics held by an engine's backend. Each
 * accessor returns null when the engine has no backend, so callers must test the result before
 * using it.
 */
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/backend.hpp"
#include "trace/analytics_backends.hpp"

namespace fenra::engine::trace {

std::shared_ptr<TraceStore> trace_store_of(const EngineParts& parts) {
  return parts.backend ? parts.backend->trace() : nullptr;
}

std::shared_ptr<TraceRecords> trace_records_of(const EngineParts& parts) {
  return parts.backend ? parts.backend->trace_records() : nullptr;
}

}  // namespace fenra::engine::trace

namespace fenra::engine::analytics {

std::shared_ptr<TraceAnalytics> analytics_of(const EngineParts& parts) {
  return parts.backend ? parts.backend->trace_analytics() : nullptr;
}

}  // namespace fenra::engine::analytics
