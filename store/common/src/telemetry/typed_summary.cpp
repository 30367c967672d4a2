// The attributes of a typed period summary, written alike by both relational stores.

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/telemetry.hpp"
#include "fenra/store/telemetry.hpp"

namespace fenra::store::telemetry {

namespace {

// Digits below the microsecond are dropped.
base::Instant to_micros(base::Instant instant) {
  // The remainder is subtracted and the seconds stay as they are: 123456789 nanoseconds become
  // 123456000.
  return {instant.seconds, instant.nanos - instant.nanos % 1000};
}

// A double that always shows a fraction or an exponent: 0.0, 2.0, 1.5, 1e+300.
base::json::Value fractional(double value) {
  base::json::Value number(value);
  if (!number.is_number()) return number;  // not finite: null
  std::string text = number.as_number().text;
  // The test looks at the written text, not at the value, so a whole number written as "2" becomes
  // "2.0" while "1.5" and "1e+300" stay untouched.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return base::json::Value(base::json::Number{std::move(text)});
}

// Members follow the iteration order of the counts. No groups give an empty object, not null.
base::json::Value histogram(const TypedCounts& counts) {
  base::json::Object members;
  for (const auto& [group, count] : counts.histogram) members.push_back(group, count);
  return base::json::Value(std::move(members));
}

}  // namespace

std::string_view typed_node_type(TypedSource source) noexcept {
  switch (source) {
    case TypedSource::kTasks:
      return "task_summary";
    case TypedSource::kTraces:
      return "trace_summary";
    case TypedSource::kAudit:
      return "audit_summary";
    case TypedSource::kConversations:
      return "conversation_summary";
  }
  // Reached only by a value outside the enumerators, which is then named like tasks.
  return "task_summary";
}

// The same node type, tenant and period start give the same id, such as "tsdb:task_summary:t1:"
// followed by the start. The start is formatted as passed in, without the cut to microseconds that
// typed_summary_text makes.
std::string typed_summary_node_id(std::string_view node_type, std::string_view tenant_id,
                                  base::Instant period_start) {
  return "tsdb:" + std::string(node_type) + ":" + std::string(tenant_id) + ":" +
         base::format_rfc3339_offset(period_start);
}

std::string typed_summary_text(TypedSource source, const records::ConsolidationRequest& request,
                               const TypedCounts& counts) {
  base::json::Object summary;
  summary.push_back("tenant_id", request.tenant_id);
  summary.push_back("period_start", base::format_rfc3339(to_micros(request.period_start)));
  summary.push_back("period_end", base::format_rfc3339(to_micros(request.period_end)));
  // Each source adds only the counts that it has: conversations get no histogram, and the mean
  // depth belongs to tasks alone, where a mean of 0 is written 0.0. The order of the push_back
  // calls is the order of the members, so the shared head comes before the counts and the level
  // after them.
  switch (source) {
    case TypedSource::kTasks:
      summary.push_back("total_tasks", counts.total);
      summary.push_back("by_status", histogram(counts));
      summary.push_back("mean_thought_depth", fractional(counts.mean_thought_depth));
      break;
    case TypedSource::kTraces:
      summary.push_back("total_traces", counts.total);
      summary.push_back("by_action_type", histogram(counts));
      break;
    case TypedSource::kAudit:
      summary.push_back("total_events", counts.total);
      summary.push_back("by_action_type", histogram(counts));
      summary.push_back("unique_actors", counts.unique_actors);
      break;
    case TypedSource::kConversations:
      summary.push_back("total_messages", counts.total);
      summary.push_back("unique_actors", counts.unique_actors);
      break;
  }
  summary.push_back("consolidation_level", std::string(codecs::level_word(request.level)));
  return base::json::write_compact(base::json::Value(std::move(summary)));
}

}  // namespace fenra::store::telemetry
