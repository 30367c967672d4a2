// The erasure reports as the Engine hands them out.

#include "fenra/engine/trace/trace_erasure.hpp"

#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::engine::trace {

namespace json = base::json;

// The member names are spelled out here rather than taken from a field table, so renaming a struct
// field leaves the output alone, while a new field stays out of it until it is pushed here.
std::string write_json(const DsarDeleteReport& report) {
  json::Object out;
  out.push_back("trace_events_deleted", report.trace_events_deleted);
  out.push_back("trace_llm_calls_deleted", report.trace_llm_calls_deleted);
  out.push_back("federation_keys_deleted", report.federation_keys_deleted);
  out.push_back("federation_attestations_deleted", report.federation_attestations_deleted);
  out.push_back("federation_revocations_deleted", report.federation_revocations_deleted);
  out.push_back("deleted_at", base::format_rfc3339_offset(report.deleted_at));
  return json::write_compact(json::Value(std::move(out)));
}

// Uses shorter names than the other overload: "trace_events" here, "trace_events_deleted" there. A
// reader of one report therefore cannot read the other. Detection events are counted as
// tombstoned, not as deleted.
std::string write_json(const TraceErasureReport& report) {
  json::Object out;
  out.push_back("trace_events", report.trace_events);
  out.push_back("trace_llm_calls", report.trace_llm_calls);
  out.push_back("detection_events_tombstoned", report.detection_events_tombstoned);
  out.push_back("erased_at", base::format_rfc3339_offset(report.erased_at));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::engine::trace
