#pragma once

// What every store's put_location_proof does before it writes: the held-record settlement (an
// offer held byte for byte is done, nothing verified or written) and then the admission of the
// federation layer, which returns the row to store with its recomputed row hash. One rule for
// the three stores; only the write and its stamp differ.
//
// Pure apart from the directory reads: no state, no lock, the caller's thread.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/location_proof.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The kind word of a location proof in the stores' insert refusals.
inline constexpr std::string_view kLocationProofLabel = "location_proof";

// None when the offer is already held; else the admitted row. Throws the settlement's and the
// admission's FederationErrors unchanged.
std::optional<records::LocationProof> admit_offered_location_proof(
    const federation::FederationDirectory& directory, const records::SignedLocationProof& offered,
    base::Instant now);

// The key text of a proof's asserted_at: cut down (not rounded) to whole microseconds first, so
// a proof's key never carries more than six fraction digits.
std::string location_proof_key_instant(base::Instant instant);

// The signed wire index key of a proof: {"asserted_at":...,"subject_key_id":...}, the instant cut
// to whole microseconds, as the index reload keys it.
std::string location_proof_record_key(const records::LocationProof& proof);

}  // namespace fenra::store
