#pragma once

// The narrow read of one self- or family-encrypted blob as a named viewer: the viewer must hold
// a grant on the blob (its wrap is never opened), the body must be an inline at-rest envelope,
// and the DEK always comes from the node's own self-retention row. It takes no associated data
// and checks neither the tier nor the tombstones; the tier-checked read does all of that.

#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::at_rest {

// Refusals, in the order checked: blob_not_granted (before the row is read, so the access
// counters stay), blob_not_held, invalid argument "at-rest blob is not an inline ciphertext
// envelope", backend "at-rest cascade crypto: {}" (not an envelope, or the self-retention row
// does not open), backend "at-rest blob {hex} has a viewer grant but no persist self-retention
// row (corrupt cascade state)", blob_seal_did_not_open. Store failures pass unchanged.
BlobBytes get_blob_for_viewer(const BlobStorage& store, const BlobHash& at_rest_sha256,
                              std::string_view viewer_key_id);

}  // namespace fenra::federation::at_rest
