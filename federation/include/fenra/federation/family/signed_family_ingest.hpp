#pragma once

// The federation-tier admission check of one signed family version, run before any store
// writes it (a replicated family row; the family version supersede). Two layers: the accord
// family "duduzavo-dizivo" is reserved (no peer declares or changes it) except by a charter-only
// version co-signed by a strict majority of its live holders, a verified seat recovery or a
// verified roster change, and every accepted accord version must keep the holders' recovery
// commitments whole; then, for every family, the authority's bound hybrid signature over the
// family's signing value and each co-signature, every signer counted once.
//
// Written once over FederationDirectory; reads and verifies only, one read at a time. Every
// refusal or store error propagates as the FederationError of the check that raised it.

#include <string_view>

#include "fenra/records/signed_family.hpp"
#include "fenra/records/supersede_proof.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::family {

// Returns when `version` may be admitted; throws the refusal otherwise.
void ingest_signed_family(const FederationDirectory& directory,
                          const records::SignedFamily& version);

// True for an accord version that changes nothing but its charter and chain link against the
// held head it names, carries its own row hash as next_persist_row_hash, passes the membership
// quorum and is signed by a strict majority of the live holders. A quorum refusal other than a
// store failure is a no, not an error.
bool check_accord_charter_only_version(const FederationDirectory& directory,
                                       const records::SignedFamily& version);

// True when more than half of the family's active members (repeats counted in the roster, each
// signer once) signed the proof's change envelope with valid hybrid signatures.
bool check_live_roster_majority(const FederationDirectory& directory,
                                std::string_view family_key_id,
                                const records::GroupSupersedeProof& proof);

}  // namespace fenra::federation::family
