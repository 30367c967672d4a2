#include "fenra/federation/rules/consent_role.hpp"

#include <algorithm>

namespace fenra::federation::rules {

std::optional<std::string> validate_consent_role(const std::optional<std::string>& role) {
  if (!role ||
      std::find(kConsentRoles.begin(), kConsentRoles.end(), *role) != kConsentRoles.end()) {
    return std::nullopt;
  }
  std::string message =
      "consent_role '" + *role + "' is not a recognized VR 3.4.7.2 token (expected one of: ";
  for (std::size_t i = 0; i < kConsentRoles.size(); ++i) {
    if (i > 0) message += ", ";
    message += kConsentRoles[i];
  }
  message += ")";
  return message;
}

}  // namespace fenra::federation::rules
