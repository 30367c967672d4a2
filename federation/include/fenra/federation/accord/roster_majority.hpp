#pragma once

// Whether a strict majority of a roster signed a supersede proof's change envelope. Keys come
// from the directory, never from the proof: each roster key id's record is read in roster order
// (a repeated id is read again and counts again in the denominator), and a member counts once
// when one of the proof's shares naming it carries a bound hybrid signature over the envelope's
// RFC 8785 bytes that verifies under that record (both halves required). Yes when twice the
// number of counted members exceeds the roster's length.
//
// An envelope without RFC 8785 bytes counts nobody: no, with nothing read. A read failure ends
// the count and propagates unchanged, even after a majority was reached. Reads only.

#include <span>
#include <string>

#include "fenra/records/supersede_proof.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::accord {

bool verify_roster_majority(const FederationDirectory& directory,
                            std::span<const std::string> roster,
                            const records::GroupSupersedeProof& proof);

}  // namespace fenra::federation::accord
