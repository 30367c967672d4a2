#pragma once

// The refusal of an admission rule this node does not carry yet. A row that such a rule governs
// is refused, never admitted unjudged; every other row passes the step untouched. The text names
// the rule, so an operator can tell which missing rule stopped the row.

#include <string>
#include <string_view>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

// invalid argument: "<rule>: <governed> cannot be admitted: the rule is not available on this
// node yet"
inline records::FederationError awaited_rule(std::string_view rule, std::string_view governed) {
  return records::FederationError::invalid_argument(
      std::string(rule) + ": " + std::string(governed) +
      " cannot be admitted: the rule is not available on this node yet");
}

}  // namespace fenra::federation::admission
