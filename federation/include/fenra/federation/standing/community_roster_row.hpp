#pragma once

// The check every replicated roster-plane row of a community (a membership widening or
// revocation) passes before it is stored. For a trust-root community the founders' rule comes
// first: founder seats move only through the record (a founders' amendment), so a plane row may
// neither admit nor remove a founder, save a founder's own resignation, signed by that founder
// alone and dated strictly after the instant of the community's signed head; and while the trust
// root is stalled (too few active founders for its quorum) no new member is admitted. Then the
// shared membership acceptance verdict decides for the group kind "community".
//
// Reads only, one directory call at a time; writes nothing, takes no lock. Threads: the
// caller's.

#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/roster_change.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::standing {

enum class RosterRowKind { Widening, Revocation };

// Passes (returns) or throws: the founders' rule refusals founder_seat_on_plane,
// resignation_backdated and liveness_stalled_non_admitting (trust-root-grade refusals of the
// community), the verdict's refusals, and directory errors unchanged. A community the directory
// does not hold passes with nothing else read. `signers`: the distinct key ids that signed the
// row; `member.joined_at` of a revocation is its effective_at.
void verify_community_roster_row(const FederationDirectory& directory,
                                 std::string_view community_key_id,
                                 const records::RosterMember& member,
                                 std::string_view authority_key_id, const roster::KeySet& signers,
                                 const base::Instant& effective_at, RosterRowKind kind);

// The founders' rule alone, for the community row the lookup returned.
void check_trust_root_roster_plane(const FederationDirectory& directory,
                                   const records::Community& community,
                                   const records::RosterMember& member,
                                   const roster::KeySet& signers,
                                   const base::Instant& effective_at, RosterRowKind kind);

}  // namespace fenra::federation::standing
