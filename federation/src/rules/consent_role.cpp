/*
 * Checks an optional role against `kConsentRoles` and looks up the role stored for a key. An empty
 * result means success in the check, but in the lookup it means an unknown key or the first role
 * of the list.
 */
#include "fenra/federation/rules/consent_role.hpp"

#include <algorithm>

#include "fenra/federation/federation_directory.hpp"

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

std::optional<std::string> consent_role_of(const FederationDirectory& directory,
                                           std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  // The front entry is reported as no role, so reordering `kConsentRoles` would change which role
  // is hidden here.
  if (!record || record->consent_role == kConsentRoles.front()) return std::nullopt;
  return record->consent_role;
}

}  // namespace fenra::federation::rules
