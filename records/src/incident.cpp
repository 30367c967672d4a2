/*
 * Validates a new incident before it is recorded, returning the text of the first rule it breaks,
 * or nullopt when it may be recorded. Required fields come first, then the initial state, then the
 * correlation keys.
 */
#include "fenra/records/incident.hpp"

#include <array>

namespace fenra::records {

std::string_view incident_state_name(IncidentState state) noexcept {
  // The enumerator value is used directly as the index, so this list must follow the enum's order
  // and grow with it.
  constexpr std::array<std::string_view, 5> kNames = {"Open", "Investigating", "Resolved", "Closed",
                                                      "Recurring"};
  return kNames[static_cast<std::size_t>(state)];
}

std::optional<std::string> incident_record_refusal(const Incident& incident) {
  if (incident.tenant_id.empty()) return "tenant_id required";
  if (incident.category.empty()) return "category required";
  if (incident.title.empty()) return "title required";
  if (incident.state != IncidentState::Open && incident.state != IncidentState::Recurring) {
    return "record_incident: initial state must be Open or Recurring, got " +
           std::string(incident_state_name(incident.state));
  }
  if (incident.correlation_keys.size() > kMaxCorrelationKeys) {
    return "correlation_keys: " + std::to_string(incident.correlation_keys.size()) +
           " exceeds MAX_CORRELATION_KEYS=" + std::to_string(kMaxCorrelationKeys);
  }
  // Length counts bytes, not characters, and a key exactly at the limit passes. An empty key list
  // is accepted, and duplicates are not checked.
  for (const std::string& key : incident.correlation_keys) {
    if (key.empty()) return "correlation_keys: empty strings not allowed";
    if (key.size() > kMaxCorrelationKeyBytes) {
      return "correlation_keys: one key is " + std::to_string(key.size()) +
             " bytes, exceeds MAX_CORRELATION_KEY_BYTES=" + std::to_string(kMaxCorrelationKeyBytes);
    }
  }
  return std::nullopt;
}

}  // namespace fenra::records
