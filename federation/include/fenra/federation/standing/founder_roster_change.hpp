#pragma once

// A single roster-plane change of an infrastructure community under "quorum:M/N" may neither add
// nor remove a founder: N is the declared size of the founder set, and the set changes only by
// a supersede that re-declares N. Every store runs this while it admits a community membership
// widening or revocation; a refusal fails the write.
//
// Reads only (the community's active roster at the change's instant, only when every cheaper
// exemption has failed), one directory call at a time; no lock. Threads: the caller's.

#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::standing {

// Accepts (returns) or throws the community consensus-protocol violation
// "quorum_n_not_founder_count"; errors of the roster reads pass unchanged. `role` is the
// widening's (absent for a revocation); `removed_key_signed` says that the removed key signed or
// co-signed its own revocation.
void check_founder_roster_change(const FederationDirectory& directory,
                                 const records::Community& community,
                                 std::string_view member_key_id,
                                 const std::optional<std::string>& role,
                                 const base::Instant& effective_at, bool is_removal,
                                 bool removed_key_signed);

}  // namespace fenra::federation::standing
