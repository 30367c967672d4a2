#pragma once

// The write of a family amendment, the last step of both family supersedes: the checks of the
// superseding record that hold whatever authorized it, then the store's one write. The store's
// `supersede_group_row` re-checks, inside its own write, that the row still links to the head it
// replaces and that a supersede proof names that head, so of two concurrent amendments built on
// one held row only the first is stored; the other gets the retryable stale-proof conflict.
//
// Threads: reads and the write go through the directory, one after another; no lock is held.

#include <cstdint>
#include <optional>

#include "fenra/base/json/value.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::membership {

// Refuses a superseding row whose consensus protocol is not canonical
// (federation_consensus_protocol_malformed) and a held family that is dissolved
// (federation_group_dissolved), then stores the row with `authorization` through
// supersede_group_row for the family cohort and returns the new version number. Every refusal
// and store error propagates unchanged; nothing is written before the last check passed.
std::uint32_t apply_family_amendment(const FederationDirectory& directory,
                                     const records::SignedFamily& superseding,
                                     const std::optional<base::json::Value>& authorization);

}  // namespace fenra::federation::membership
