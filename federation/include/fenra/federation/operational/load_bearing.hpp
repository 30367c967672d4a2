#pragma once

// Would removing this node's copy of an object change an answer the node can give, and may the
// copy be released? Both read only, in the order of their reads, and change nothing; a failed
// directory read ends the verdict with that read's error. No clock and no principal take part:
// age and the author's fate never make an object releasable. Release also needs the copy proven
// to reside elsewhere, which nothing in this layer can establish, so it is never granted here.
// Threads: any; the directory is the caller's.

#include "fenra/records/load_bearing.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::operational {

records::LoadBearingVerdict is_load_bearing(const FederationDirectory& directory,
                                            const records::LoadBearingObject& object);

records::MayRelease may_release_copy(const FederationDirectory& directory,
                                     const records::LoadBearingObject& object);

}  // namespace fenra::federation::operational
