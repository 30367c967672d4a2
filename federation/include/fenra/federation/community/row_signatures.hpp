#pragma once

// The signatures of one signed community version: the authority's bound hybrid signature over
// the community's signing value (RFC 8785 bytes), then each cosignature the same way, a
// co-signer equal to the authority or named twice refused before any cosignature is verified.
// Keys come from the directory itself, never from the version or a check's memo.
//
// Reads only; threads: the caller's.

#include "fenra/records/community.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::community {

// Throws FederationError: FederationTierUnverified for a signature or key that does not verify,
// InvalidArgument "community: co-signer <k> is the primary signer — a signature is counted once"
// or "community: duplicate co-signer <k> — a signature is counted once".
void verify_signed_community(const FederationDirectory& directory,
                             const records::SignedCommunity& version);

}  // namespace fenra::federation::community
