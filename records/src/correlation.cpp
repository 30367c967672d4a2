/*
 * Checks that the texts a correlation must carry are non-empty, returning the first refusal or
 * nullopt.
 */
#include "fenra/records/correlation.hpp"

namespace fenra::records {

std::optional<std::string> correlation_write_refusal(const Correlation& correlation) {
  const std::pair<const std::string*, const char*> required[] = {
      {&correlation.correlation_id, "correlation_id required"},
      {&correlation.service_type, "service_type required"},
      {&correlation.handler_name, "handler_name required"},
      {&correlation.action_type, "action_type required"},
      {&correlation.agent_occurrence_id, "agent_occurrence_id required"},
  };
  // Table order picks the message: with service_type and action_type both empty, "service_type
  // required" is returned.
  for (const auto& [member, text] : required) {
    if (member->empty()) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace fenra::records
