#pragma once

// The one procedure every supersede of a community-shaped group (a community, or an affiliations
// group, stored the same way) goes through before anything is written. In order: the consensus
// protocol's canonical form, the row's signatures, no member the group does not already hold,
// the infrastructure founder rule, the canonical-community check, the version's authority at
// its effective instant, and only then supersede_group_row. The first failure is the answer and
// nothing is written.
//
// The canonical-community check refuses a promotion to trust-root grade; for a rooted community
// it refuses a node behind the witness plane, checks the version as a founders' link on the
// trust root's chain (a fresh memo at one evaluation instant), checks every founder, and stores
// the version with the trust root's chain as its lineage, capped at 1024 versions and 32 MiB of
// lineage text.
//
// Written once over FederationDirectory; reads one at a time, no lock across them: a change of
// the stored group between the checks and the write is the store's concern (supersede_group_row
// re-checks the head it replaces).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::community {

// A trust-root chain holds at most this many versions, the stored one included.
inline constexpr std::size_t kTrustRootChainCap = 1024;
// The lineage of a stored trust-root version is at most this many bytes of JSON text.
inline constexpr std::size_t kTrustRootLineageTextCap = 33554432;

// The new version number, or throws the first refusal. `cohort` is community or affiliations.
std::uint32_t supersede_signed_community(const FederationDirectory& directory,
                                         records::Cohort cohort, records::SignedCommunity version,
                                         std::optional<base::json::Value> authorization,
                                         bool via_founders_link);

// The version to store (its lineage replaced by the trust root's chain when rooted).
records::SignedCommunity check_canonical_community_supersede(const FederationDirectory& directory,
                                                             records::SignedCommunity version,
                                                             bool via_founders_link);

// The rooted branch of the check, for a trust root whose verified head is `head`, judged at
// `at`. `anchors`: the accord-holder seats the founders' conferrals verify against (absent: the
// built-in seed).
records::SignedCommunity check_rooted_community_supersede(
    const FederationDirectory& directory, records::SignedCommunity version,
    const records::SignedCommunity& head, const base::Instant& at,
    std::optional<std::span<const std::string>> anchors = std::nullopt);

// Refuses lineage_head_behind_witness when the witness plane holds a cosign, for a head this
// node does not hold, whose prior is one of this node's held versions from the trust root's
// chain length on. A directory without a witness plane passes.
void check_lineage_head_witness(const FederationDirectory& directory,
                                const records::SignedCommunity& head);

// Refuses a lineage of 1024 or more versions (trust_root_lineage_cap) and lineage text over the
// cap (EnvelopeTooLarge).
void serialize_trust_root_lineage(const records::SignedCommunity& version);


}  // namespace fenra::federation::community
