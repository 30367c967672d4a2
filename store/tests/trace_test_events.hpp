#pragma once

// The trace event the trace insert tests of both stores start from: one signed, scrub-free
// event of a fixed agent and trace, with the thought, type and time the test gives.

#include <string>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::store::test {

inline records::TraceEventRow trace_test_event(std::string thought_id,
                                               records::ReasoningEventType type, std::string ts) {
  records::TraceEventRow row;
  row.trace_id = "trace-1";
  row.thought_id = std::move(thought_id);
  row.event_type = type;
  row.ts = base::parse_rfc3339(ts);
  row.agent_id_hash = "agent-hash-1";
  row.trace_level = records::TraceLevel::Detailed;
  row.signature = "c2lnbmF0dXJl";
  row.signing_key_id = "agent-key";
  row.schema_version = "2.7.0";
  row.cohort_scope = "federation";
  return row;
}

}  // namespace fenra::store::test
