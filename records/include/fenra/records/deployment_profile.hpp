#pragma once

// Where and how an agent is deployed (carried by its complete traces), and the deployment and
// user-location hints that accompany a whole trace batch. Every field is free text: nothing is
// checked against a word list, a range or a format, and empty text is a value.

#include <optional>
#include <string>

namespace fenra::records {

struct DeploymentProfile {
  std::string agent_role;
  std::string agent_template;
  std::string deployment_domain;
  std::string deployment_type;
  std::optional<std::string> deployment_region;
  std::string deployment_trust_mode;

  bool operator==(const DeploymentProfile&) const = default;
};

// All optional; one whose fields are all none is valid. Coordinates travel as decimal text.
struct CorrelationMetadata {
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_type;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> user_location;
  std::optional<std::string> user_timezone;
  std::optional<std::string> user_latitude;
  std::optional<std::string> user_longitude;

  bool operator==(const CorrelationMetadata&) const = default;
};

}  // namespace fenra::records
