#pragma once

// One digest over every directory row the standing of a trust-root community depends on: its
// signed row with its lineage, its witnesses' co-signatures of the lineage head, the witness
// settings of its charter, the accord family with its widenings, revocations and roster
// signers, and for each key those rows or the bootstrap anchors name (in ascending byte order)
// its key record, its steward withdrawal with the window of the proposal behind it and its
// node bearing, and finally the community's self-resignations. The standing cache keys its
// verdicts by this value: an unchanged directory gives the same digest, a change to any of
// these rows a different one.
//
// Reads only, one directory call at a time in the fixed order of the sections, no lock, nothing
// kept between calls. A read the directory does not carry (federation_ops_proxy_unsupported) is
// hashed as absent where the section allows it; every other failure is passed on unchanged and
// no digest is produced. Threads: the caller's.

#include <string>

#include "fenra/records/community.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::standing {

// 64 lower-case hexadecimal digits. The community id of every per-community read is the row's
// community_key_id.
std::string standing_fingerprint(const FederationDirectory& directory,
                                 const records::SignedCommunity& row);

}  // namespace fenra::federation::standing
