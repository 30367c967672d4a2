#pragma once

// The DEK of one community epoch (community, minter, epoch) as one member occurrence reads it.
// Written once over the BlobStorage interface: the self-retention wrap under the content master
// when this node minted the epoch (any state but destroyed), else the member's own grant opened
// with this node's content-KEM identity. Each store call is its own operation; no transaction
// spans them, nothing is cached and nothing is written (the content master may be created by
// its own load-or-init). Any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"

namespace fenra::store::sqlite {

using federation::at_rest::Dek;

// The 32-byte DEK, or none when the epoch was minted elsewhere and `member_key_id` holds no
// grant for it (a caller acting for a blob reports BlobError::not_granted with that blob).
// Errors: the store's own errors unchanged; backend "community DEK cascade crypto: {at-rest
// error}" when the self-retention wrap does not open; invalid argument "community {community}
// epoch {epoch} is destroyed — ..." for an epoch of this node without a wrap; backend
// "community {community} epoch {epoch} (minter {minter}): the wrap addressed to {member} does
// not open with this node's content-KEM identity — ... ({cause})" when the grant does not open.
std::optional<Dek> unwrap_epoch_dek(const federation::BlobStorage& store, std::string_view community_key_id,
                                    std::string_view minter_key_id, std::int64_t epoch,
                                    std::string_view member_key_id);

}  // namespace fenra::store::sqlite
