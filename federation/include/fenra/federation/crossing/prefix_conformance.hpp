#pragma once

// The conformance check of the field "attestation_prefixes": a grant's family prefixes cover a
// dimension by a plain byte-wise prefix match in which a prefix's trailing colon counts. Three
// probes against the matcher, in a fixed order; the first that fails is the reason. Pure; any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/crossing/families.hpp"

namespace fenra::federation::crossing {

using PrefixMatcher = bool (*)(const std::vector<std::string>& prefixes,
                               std::string_view dimension);

inline constexpr std::string_view kAttestationPrefixesField = "attestation_prefixes";

// None when the matcher behaves as required; otherwise the first failed expectation.
std::optional<std::string> attestation_prefixes_violation(
    PrefixMatcher matcher = &dimension_matches_families);

}  // namespace fenra::federation::crossing
