#pragma once

// The door through which the community-key layer and the engine move an epoch's key state:
// checks with refusal texts of its own (no key row, a destroyed epoch, the current epoch, live
// blobs under an epoch to destroy), then the store's guarded transition, which re-checks every
// condition inside its one statement. Written once over the BlobStorage interface; its reads
// run outside the transition and may see a state that has moved on. Any thread.

#include <cstdint>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::sqlite {

// Throws BlobError invalid argument for the door's refusals; the store's errors unchanged.
void transition_community_dek_key_state(const federation::BlobStorage& store, std::string_view community_key_id,
                                        std::string_view minter_key_id, std::uint64_t epoch,
                                        federation::CommunityDekKeyState target);

}  // namespace fenra::store::sqlite
