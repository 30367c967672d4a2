/*
 * Builds the JSON detail texts of two erasure audit entries from an agent's hash and the counts of
 * a report. Each function fills an object and writes it compactly with sorted keys, so the order
 * of the push_back calls does not show in the text. Zero counts are written like the others, so a
 * member is not left out when nothing was deleted.
 */
#include "fenra/store/common/trace/erasure_audit.hpp"

#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::store::trace {

namespace json = base::json;

std::string dsar_audit_detail(const std::string& agent_id_hash, const std::string& signature_key_id,
                              const DsarDeleteReport& counts) {
  json::Object detail;
  detail.push_back("op", "delete_traces_for_agent");
  detail.push_back("agent_id_hash", agent_id_hash);
  detail.push_back("signing_key_id", signature_key_id);
  detail.push_back("trace_events", counts.trace_events_deleted);
  detail.push_back("trace_llm_calls", counts.trace_llm_calls_deleted);
  detail.push_back("federation_keys", counts.federation_keys_deleted);
  detail.push_back("federation_attestations", counts.federation_attestations_deleted);
  detail.push_back("federation_revocations", counts.federation_revocations_deleted);
  return json::write_compact_sorted(json::Value(std::move(detail)));
}

// Carries neither an op nor a key id, unlike the detail above, and lists detection events as
// tombstoned.
std::string erasure_audit_detail(const std::string& agent_id_hash,
                                 const TraceErasureReport& counts) {
  json::Object detail;
  detail.push_back("agent_id_hash", agent_id_hash);
  detail.push_back("trace_events", counts.trace_events);
  detail.push_back("trace_llm_calls", counts.trace_llm_calls);
  detail.push_back("detection_events_tombstoned", counts.detection_events_tombstoned);
  return json::write_compact_sorted(json::Value(std::move(detail)));
}

}  // namespace fenra::store::trace
