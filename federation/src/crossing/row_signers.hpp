#pragma once

// The signers of one signed group row (a community version, a membership widening or
// revocation): the authority's bound hybrid signature over the row's signing value, then every
// co-signature the same way. A co-signer equal to the authority or named twice is refused
// before any co-signature is verified, so a repeated signer can never be counted and a bad
// co-signature behind it costs nothing. Keys come from the directory, never from the row.
//
// Reads only; threads: the caller's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/roster.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::crossing {

// Each co-signature counted once and verified: a co-signer equal to `primary_key_id` or listed
// twice is refused before any signature is looked at, then every co-signature must be a bound
// hybrid of its co-signer over `signing`, in list order. No quorum is applied; an empty list
// passes without a lookup. Throws FederationError: invalid argument "<label>: co-signer <k> is
// the primary signer — a signature is counted once" or "<label>: duplicate co-signer <k> — a
// signature is counted once"; FederationTierUnverified of the first co-signature that fails.
void check_cosigners(const FederationDirectory& directory, std::string_view label,
                     std::string_view primary_key_id, const base::json::Value& signing,
                     const std::vector<records::RosterCosignature>& cosignatures);

// The primary signature of `authority_key_id` over `signing` (FederationTierUnverified when it
// fails, before any co-signer is looked at), then check_cosigners.
void verify_row_signers(const FederationDirectory& directory, std::string_view label,
                        const base::json::Value& signing, const std::string& authority_key_id,
                        const std::string& classical, const std::optional<std::string>& pqc,
                        const std::vector<records::RosterCosignature>& cosignatures);

}  // namespace fenra::federation::crossing
