#pragma once

// The canonical server role: whether a key holds it, and the two destructive acts on it that the
// accord alone authorizes, taking it away (withdraw) and handing it to a new key (supersede).
// Each act first re-tallies the stored accord decision for exactly its own payload
// (verify_canonical_withdraw_authority over the built-in accord-holder seats), then writes the
// durable tombstone the canonical role admission consults, so that a later re-add of the
// withdrawn key is refused.
//
// Written once over FederationDirectory; one directory request at a time, nothing locked across
// the steps: two concurrent acts on one key meet at the store, where the second tombstone either
// matches the first or conflicts. Refusals and directory errors propagate unchanged.

#include <string_view>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::federation::accord {

// The key's record names "canonical" in its identity_type (split at commas, pieces trimmed) and
// no withdrawal tombstone stands for it. A key without a record is not canonical.
bool is_canonical(const FederationDirectory& directory, std::string_view key_id);

// Withdraws the role under the stored decision `proposal_digest` (action "withdraw_canonical",
// the key as target); nothing is written when the decision does not authorize it.
void withdraw_canonical(const FederationDirectory& directory, std::string_view key_id,
                        std::string_view proposal_digest);

// Hands the role from `old_key_id` to the successor record under the stored decision (action
// "supersede_canonical" naming both keys): the successor is admitted and stored through
// put_public_key first, then the old key's tombstone names it. A refused decision writes
// nothing; a refused successor leaves the old key live.
void supersede_canonical(const FederationDirectory& directory, std::string_view old_key_id,
                         const records::SignedKeyRecord& successor,
                         std::string_view proposal_digest);

}  // namespace fenra::federation::accord
