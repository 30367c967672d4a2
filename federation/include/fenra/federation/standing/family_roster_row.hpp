#pragma once

// The check a replicated family membership widening or revocation passes before it is applied:
// the change must stand against the family's roster as this node holds it. A family the node
// does not hold passes (the apply step meets it); a dissolved family, whenever its dissolution
// lies, admits no change. Otherwise the shared membership verdict decides for the cohort
// "family", over the family's stored members and its whole roster history.
//
// Reads only, one directory call at a time; nothing is cached between calls. Threads: the
// caller's.

#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/roster_change.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::standing {

// Passes (returns) or throws GroupDissolved, the verdict's refusals, or a directory error
// unchanged. `signer_key_ids`: the row's authority key and co-signers.
void replicated_roster_verdict(const FederationDirectory& directory,
                               std::string_view family_key_id,
                               const records::RosterMember& member,
                               const roster::KeySet& signer_key_ids, const base::Instant& at,
                               bool is_revocation);

}  // namespace fenra::federation::standing
