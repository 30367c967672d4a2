#pragma once

// Whether a peer may carry this node's relay traffic: the peer is a registered key, a node (its
// identity type set names "node"), claims the role "infra:transport" itself, and validly trusts
// a trust root that this node's key also validly trusts. No conferral of the transport role is
// asked: a relay carries only ciphertext, so anchoring both ends in a shared root is the whole
// requirement.
//
// It fails closed: a directory error anywhere becomes the denial, with one warning event
// (target fenra_persist::federation::trust_root) naming both keys and the error; the other
// denials emit nothing. An eligible verdict holds until the earliest of the peer key's
// `valid_until` and the two verdicts' `bounded_until`; a bound not later than now denies.
//
// Written once over FederationDirectory; reads one at a time, writes nothing, caches nothing.
// Threads: the caller's.

#include <string>
#include <string_view>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::federation::trust_root {

inline constexpr std::string_view kTrustRootLogTarget = "fenra_persist::federation::trust_root";

records::TransitEligibility resolve_transit_eligibility(const FederationDirectory& directory,
                                                        std::string_view user_key_id,
                                                        std::string_view peer_key_id,
                                                        const Clock& clock = &base::Instant::now);

// The verdict as JSON text: `eligible`, `valid_until`, `via_root`, absent values as null.
std::string transit_eligibility_json(const records::TransitEligibility& verdict);

}  // namespace fenra::federation::trust_root
