#pragma once

// The eviction refusal of a community blob, from its stamped binding: the stamp (stored as
// RFC 3339) written as messages write instants. Shared by the viewer read and the explanation
// of a missing blob.

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::community_dek {

inline BlobError evicted_refusal(const BlobHash& at_rest_sha256,
                                 const CommunityBlobBinding& binding) {
  const base::Instant stamp = base::parse_rfc3339(*binding.evicted_at);
  // The refusal quotes the community key id itself.
  return BlobError::evicted(at_rest_sha256, binding.binding.community_key_id,
                            binding.binding.epoch, stamp);
}

}  // namespace fenra::federation::community_dek
