#pragma once

// The gate every store runs before it stores a signed location proof. Location is
// self-knowledge: a valid signature only proves who signed, so a proof is admitted only when its
// hybrid signature verifies against the directory's keys for the authority, the authority is the
// subject itself or a live `delegates_to` delegate of it, the cell is a valid H3 cell of the
// stated resolution, and that resolution is coarse (at most 7). The store writes the returned
// row; whether the subject key exists is its foreign key's (or, in memory,
// its own) check.
//
// Read-only and stateless: directory reads in sequence on the calling thread, no lock held.

#include <cstdint>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::records {
struct LocationProof;
struct SignedLocationProof;
}  // namespace fenra::records
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

// Passes when `candidate` holds a live `delegates_to` from `subject` at `now`: an edge the
// subject has not recanted or withdrawn, whose id is not withdrawn, and whose `expires_at` and
// envelope `valid_until` (when a readable instant) lie after `now`. Otherwise throws
// FederationError (location authority unauthorized) with the verdict word; invalid argument for
// an empty subject or candidate. Directory failures pass unchanged.
void live_delegate_standing(const FederationDirectory& directory, std::string_view subject,
                            std::string_view candidate, base::Instant now);

// The checks in order: signature, authority, cell, rough-only bound. Returns the proof with its
// `persist_row_hash` recomputed (the offered one is never kept). Nothing is written.
records::LocationProof admit_signed_location_proof(const FederationDirectory& directory,
                                                   const records::SignedLocationProof& offered,
                                                   base::Instant now);

}  // namespace fenra::federation::admission
