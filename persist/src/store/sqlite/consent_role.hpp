#pragma once

// Forwarding header: the consent-role vocabulary and its check live with the backend-neutral
// directory rules; these names keep existing SQLite callers unchanged.

#include "federation/rules/consent_role.hpp"

namespace fenra::persist::store::sqlite {

using federation::rules::kConsentRoles;
using federation::rules::validate_consent_role;

}  // namespace fenra::persist::store::sqlite
