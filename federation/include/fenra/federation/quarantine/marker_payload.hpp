#pragma once

// The envelopes of the two quarantine markers this node files: a withheld marker takes a key's
// rows and blobs out of the serve paths, a release marker lifts one earlier withheld marker.
// Both are ordinary "scores" attestations; the fold (quarantine_fold.hpp) reads these members.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::quarantine {

// {"dimension":"quarantine:withheld:v1","quarantines_key_id","community_id","delegation_id",
// "grounds"}, members in that order.
base::json::Value withheld_marker_payload(std::string quarantines_key_id, std::string community_id,
                                          std::string delegation_id, std::string grounds);

// {"dimension":"quarantine:released:v1","quarantines_key_id","community_id",
// "releases_marker_id","delegation_id","grounds"}, members in that order.
base::json::Value released_marker_payload(std::string quarantines_key_id, std::string community_id,
                                          std::string releases_marker_id,
                                          std::string delegation_id, std::string grounds);

}  // namespace fenra::federation::quarantine
