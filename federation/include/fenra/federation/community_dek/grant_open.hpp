#pragma once

// The DEK of one community epoch (community, minter, epoch) as one member device reads it on
// this node: the self-retention wrap under the content master when this node minted the epoch
// (enabled or disabled alike; the member plays no part), else that member's own grant opened
// with this node's content-KEM identity. It authorizes nobody: callers check the member's
// grant on the blob's own epoch first.
//
// Written once over BlobStorage; each store call is its own read, nothing is written or
// cached. Any thread.

#include <cstdint>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/minting.hpp"

namespace fenra::federation::community_dek {

// Errors: "community DEK cascade crypto: {cause}" (backend) when the self-retention wrap does
// not open; invalid argument "community {c} epoch {e} is destroyed — the key material is gone
// and this blob is permanently unreadable (...)" for an epoch of this node without a wrap;
// BlobError not_granted naming the member as viewer and no blob (the caller names it) when the
// epoch was minted elsewhere and the member holds no grant; backend "community {c} epoch {e}
// (minter {m}): the wrap addressed to {member} does not open with this node's content-KEM
// identity — ... ({cause})" when the grant does not open; store errors unchanged.
Dek open_community_dek_grant(const BlobStorage& store, std::string_view community_key_id,
                             std::string_view minter_key_id, std::uint64_t epoch,
                             std::string_view member_key_id);

}  // namespace fenra::federation::community_dek
