#pragma once

// The consent-role vocabulary of key records. Not every backend can enforce it in its schema, so
// every backend checks a record's consent_role with validate_consent_role before writing it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::rules {

// In this order; matching is exact and case-sensitive. A caller that needs a role and has none
// uses "unregistered".
inline constexpr std::array<std::string_view, 6> kConsentRoles = {
    "unregistered", "temporary", "partnered", "anonymous", "authorized_review", "peer"};

// None when the role is absent or one of kConsentRoles; otherwise the refusal message, which the
// caller turns into its own error.
std::optional<std::string> validate_consent_role(const std::optional<std::string>& role);

// The consent role assigned to a key: none for a key without a record and for one whose role is
// absent or the stored default "unregistered". The directory's lookup error passes unchanged.
std::optional<std::string> consent_role_of(const FederationDirectory& directory,
                                           std::string_view key_id);

}  // namespace fenra::federation::rules
