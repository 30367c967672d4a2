#pragma once

// The correlation metadata a client carries and the trace batch document sealed traces travel
// in to the engine's ingest (and to the local copy directory).

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/lens/trace.hpp"

namespace fenra::lens {

// Where and in what role an agent runs. An absent member is absent, never an empty text; the
// four user members are present only when the host shared its location.
struct CorrelationMetadata {
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_type;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> user_location;
  std::optional<std::string> user_timezone;
  std::optional<std::string> user_latitude;
  std::optional<std::string> user_longitude;

  bool empty() const {
    return !deployment_region && !deployment_type && !agent_role && !agent_template &&
           !user_location && !user_timezone && !user_latitude && !user_longitude;
  }
};

// One member per present field, each a text; absent fields have no member.
base::json::Value correlation_metadata_value(const CorrelationMetadata& metadata);

// A coordinate with exactly one digit after the point, rounded on the number's exact value with
// ties to even; "NaN", "inf", "-inf" for the non-finite values.
std::string coarse_coordinate(double value);

struct BatchParameters {
  std::string batch_timestamp;
  std::string consent_timestamp;
  std::string trace_level;
  std::string trace_schema_version;
  std::optional<base::json::Value> correlation_metadata;
};

class BatchError : public base::Error {
 public:
  enum class Kind { Empty, Unsigned, Serialize };
  BatchError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The compact, key-sorted batch document of "complete_trace" events. Pure. Throws BatchError:
// "cannot build a batch with zero traces", "trace {id} is unsigned (seal + sign before
// batching)".
std::string build_batch_bytes(const std::vector<SealedTrace>& traces,
                              const BatchParameters& parameters);

// The current UTC time as RFC 3339 with a 0/3/6/9-digit fraction and the offset "+00:00".
std::string batch_timestamp_now();

}  // namespace fenra::lens
