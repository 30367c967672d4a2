#pragma once

// The replicated door of key records, one procedure for every backend: a re-offer of bytes the
// node already serves is settled before any check (federation/replication_policy/settle.hpp);
// otherwise the offer is planned against the held row (federation/rules/key_apply_plan.hpp) and the
// plan runs through the backend's own writes: put_public_key for a new key (a record claiming no
// infrastructure role has its registration verified first; the insert's role admissions judge the
// rest), adopt_scrub_upgrade, the backend's canonical supersession and store_rebound_key_record.
// Refusals are outcomes, so a loop over many offers never stops at one: a write's conflict
// (a lost race among them) is refused store_conflict, and the node-identity rules of an adoption
// or supersession are refused node_identity_fused / node_identity_changed. Every other failure
// is the operation's error. At most one row is written.
//
// Threads: the caller's; the backend's own operations take their own locks.

#include <functional>

#include "fenra/records/key_record.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The backend's canonical supersession of an anchored row: true when it wrote the record, false
// when the row already is it. Throws as rules::plan_canonical_supersede and the guarded write.
using CanonicalSupersede = std::function<bool(const records::KeyRecord&)>;

records::ReplicatedKeyOutcome apply_replicated_key_record(
    const federation::FederationDirectory& directory, const records::SignedKeyRecord& offered,
    const CanonicalSupersede& supersede);

}  // namespace fenra::store
