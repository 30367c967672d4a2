#pragma once

// A problem the agent noticed (a failing service, an integrity violation, an exception in its
// own code), kept per tenant. Incidents of one tenant and category that share a correlation key
// fold into one; the state ladder runs open, investigating, resolved, closed, with recurring
// beside open for an incident whose pattern is known.
//
// The severities hold two vocabularies side by side (info..critical and the ITIL low..high);
// each word is its own value and neither is mapped onto the other. Instants are UTC.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

enum class IncidentSeverity : std::uint8_t { Info, Warning, Error, Critical, Low, Medium, High };
enum class IncidentState : std::uint8_t { Open, Investigating, Resolved, Closed, Recurring };

// "Open", "Investigating", "Resolved", "Closed", "Recurring": the names messages give states.
std::string_view incident_state_name(IncidentState state) noexcept;

inline constexpr std::size_t kMaxCorrelationKeys = 32;
inline constexpr std::size_t kMaxCorrelationKeyBytes = 256;

struct Incident {
  std::string incident_id;  // a UUID in text form, to be stored
  std::string tenant_id;
  IncidentSeverity severity = IncidentSeverity::Info;
  std::string category;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> correlation_keys;
  IncidentState state = IncidentState::Open;
  base::Instant first_seen_at;
  base::Instant last_seen_at;
  std::optional<base::Instant> resolved_at;
  std::optional<std::string> resolution_notes;
  std::int32_t occurrences = 0;
  // Forensic detail; an incident without any of it is complete.
  std::optional<std::string> incident_type;
  std::optional<std::string> source_component;
  std::optional<std::string> handler_name;
  std::optional<std::string> exception_type;
  std::optional<std::string> stack_trace;
  std::optional<std::string> filename;
  std::optional<std::int32_t> line_number;
  std::optional<std::string> function_name;
  std::optional<std::string> impact;
  std::optional<std::string> urgency;
  std::optional<std::string> detection_method;

  bool operator==(const Incident&) const = default;
};

// The checks a new incident passes before the store looks for one to fold it into, the first
// failure's text: an empty (length zero) tenant_id, category or title ("<member> required"); a
// state other than open or recurring ("record_incident: initial state must be Open or
// Recurring, got <Name>"); more than 32 correlation keys, then in list order an empty key or
// one longer than 256 bytes. None when the incident may be recorded.
std::optional<std::string> incident_record_refusal(const Incident& incident);

}  // namespace fenra::records
