#pragma once

// The time-series summaries as Engine methods (persist_engine_tsdb.toml): the typed period
// consolidations of a tenant's tasks, traces, audit entries and conversations into summary nodes,
// and the reads and prune of the metric and typed summaries. Arguments are read here, so a
// refused one touches no store; a store failure raises Transient (backend) or Permanent.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// Each takes a ConsolidationRequest JSON ("ConsolidationRequest decode: {}") and answers the
// TypedConsolidationOutcome JSON {"summary_written":bool,"source_rows":n}.
std::string tsdb_consolidate_tasks(engine::EngineHandle& h, const std::string& req_json);
std::string tsdb_consolidate_traces(engine::EngineHandle& h, const std::string& req_json);
std::string tsdb_consolidate_audit(engine::EngineHandle& h, const std::string& req_json);
std::string tsdb_consolidate_conversations(engine::EngineHandle& h, const std::string& req_json);

// The level is one of basic, daily, weekly, monthly ("unknown level: {}"), the instants RFC 3339
// ("from parse: {}", "to parse: {}", "before parse: {}", "period_start parse: {}"), checked in
// that order before the store is entered.
std::string tsdb_query_summaries(engine::EngineHandle& h, const std::string& level,
                                 const std::string& tenant_id, const std::string& from_rfc3339,
                                 const std::string& to_rfc3339);
std::optional<std::string> tsdb_get_summary(engine::EngineHandle& h, const std::string& level,
                                            const std::string& tenant_id,
                                            const std::string& metric_name,
                                            const std::string& period_start_rfc3339);
std::uint64_t tsdb_prune_summaries(engine::EngineHandle& h, const std::string& level,
                                   const std::string& tenant_id,
                                   const std::string& before_rfc3339);
std::string tsdb_query_summary_nodes(engine::EngineHandle& h, const std::string& node_type,
                                     const std::string& level, const std::string& tenant_id,
                                     const std::string& from_rfc3339,
                                     const std::string& to_rfc3339);

}  // namespace fenra::py::persist_engine
