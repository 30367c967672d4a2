#pragma once

// Rules a community write runs beside its signatures: the trust-root standing, the admission
// rules of infrastructure communities, the member-stewardship rule and the geographic
// membership rule. Each refusal is the FederationError the rule names; directory reads that fail
// propagate unchanged.
//
// Reads only; threads: the caller's.

#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::community {

// The trust-root standing of the stored community at `at` (standing::check_community_liveness).
records::CommunityStanding trust_root_standing(const FederationDirectory& directory,
                                               std::string_view community_key_id,
                                               const base::Instant& at);

// The trust-root rules of an offered trust-root community, judged at `at`: the lineage cap, the
// declaration, the liveness margin of the chain's birth, every founder conferred and not
// node-bearing, and, while this node holds no rooted or stalled chain of it, the whole offered
// chain verified from an accord birth. A held chain is extended or refused by the chain
// acceptance that stores it. Refusals are the rules' own FederationErrors.
void check_offered_trust_root(const FederationDirectory& directory,
                              const records::SignedCommunity& offered, const base::Instant& at);

// Passes a community whose policy_blob does not declare cohort_subkind "infrastructure". Else
// refuses (CommunityConsensusProtocolViolation): no member with role "founder" (no_founder), a
// protocol that is not a conformant quorum:M/N with 1 <= M <= N and M >= 2 when N >= 2
// (protocol_not_quorum_m_of_n), an N other than the founder count (quorum_n_not_founder_count),
// and a founder that bears a node now (node_bearing_founder).
void check_infrastructure_founders(const FederationDirectory& directory,
                                   const records::SignedCommunity& version);

// The quorum basis of a community whose policy_blob declares cohort_subkind "infrastructure"
// (exactly): its consensus_protocol must be a conformant quorum:M/N (else
// protocol_not_quorum_m_of_n) whose N is the number of members listed with role "founder"
// (else quorum_n_not_founder_count). Any other community passes. Reads only the record.
void check_trust_root_quorum_basis(const records::Community& community);

// The local door's infrastructure admission: an offered row declaring cohort_subkind
// "infrastructure" passes check_infrastructure_founders unless it is the held row itself (same
// recomputed persist_row_hash).
void admit_local_community_infrastructure(const FederationDirectory& directory,
                                          const records::SignedCommunity& offered);

// The replicated door's: only when a held row with another hash declares cohort_subkind
// "infrastructure", the held row is checked first; a conformant held row is never replaced by a
// non-conformant one (the offered row's refusal passes), and a held row that itself fails with
// CommunityConsensusProtocolViolation waives the check.
void admit_replicated_community_infrastructure(const FederationDirectory& directory,
                                               const records::SignedCommunity& offered);

// Unless the community is a substrate infrastructure community or a trust root whose held
// standing is rooted or stalled at `at`, every member key held here whose identity type claims
// "node" (else "agent") must be steward-bound; the first that is not is refused with
// UnstewardedCommunityMember. Members without a key record are skipped. A directory that does
// not carry the trust-root reads (federation_ops_proxy_unsupported) holds no standing.
void check_community_member_stewardship(const FederationDirectory& directory,
                                        const records::Community& community,
                                        const base::Instant& at);

// A geographic community (cohort_subkind "geographic" with a string geographic_constraint
// cell_id): every member, in order, must hold a location proof in force at `at` (not withdrawn,
// valid_until absent or after `at`) whose cell is the constraint cell or lies inside it; the
// first without one is refused (invalid argument). Any other community passes with nothing read.
void check_geographic_members(const FederationDirectory& directory,
                              const records::Community& community, const base::Instant& at);

}  // namespace fenra::federation::community
