#pragma once

// One correlation row of the agent: a service interaction, a metric point, a distributed-trace
// span or a structured log line, told apart by `correlation_type`. The metric, trace and log
// members carry meaning only for rows of their own type; nothing ties them to it.
//
// request_data, response_data and tags are held as parsed values whose objects are ordered by
// key. Instants are UTC.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

enum class CorrelationStatus : std::uint8_t { Pending, Active, Completed, Failed, Cancelled };
enum class CorrelationType : std::uint8_t { ServiceInteraction, Metric, Trace, Log };
enum class CorrelationRetentionPolicy : std::uint8_t {
  Raw,
  Aggregated,
  Summary,
  RetainedIndefinitely
};

struct Correlation {
  std::string correlation_id;
  std::string service_type;
  std::string handler_name;
  std::string action_type;
  std::optional<base::json::Value> request_data;
  std::optional<base::json::Value> response_data;
  CorrelationStatus status = CorrelationStatus::Pending;
  base::Instant created_at;
  base::Instant updated_at;
  CorrelationType correlation_type = CorrelationType::ServiceInteraction;
  std::optional<base::Instant> timestamp;  // event time of a metric point, span or log line
  std::optional<std::string> metric_name;
  std::optional<double> metric_value;
  std::optional<std::string> log_level;
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  // A plain pointer, never checked: the parent may live in another agent's data.
  std::optional<std::string> parent_span_id;
  std::optional<base::json::Value> tags;
  CorrelationRetentionPolicy retention_policy = CorrelationRetentionPolicy::Raw;
  std::string agent_occurrence_id;

  bool operator==(const Correlation&) const = default;
};

// What the store requires before it writes, the first failed rule's text: an empty (length
// zero) correlation_id, service_type, handler_name, action_type or agent_occurrence_id gives
// "<member> required". None when the row may be written.
std::optional<std::string> correlation_write_refusal(const Correlation& correlation);

}  // namespace fenra::records
