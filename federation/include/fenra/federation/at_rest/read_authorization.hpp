#pragma once

// Whether a named viewer may read a blob this node holds, decided from the stored rows alone and
// before anything is opened. Every read path asks it, so a stranger meets the same
// blob_not_granted everywhere. (A blob with no row here is explained by the community-key
// layer's explain_missing_community_blob; a withdrawn one is refused by the tombstone fold.)

#include <string_view>

#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::at_rest {

// Plaintext: anyone, without touching the store. Community: a member grant on the blob's own
// epoch (never the community's current one); a missing binding is corrupt state, backend "blob
// {hex} is recorded at tier CommunityDek but carries no community-DEK binding". Self and family:
// the viewer's own at-rest grant (the node's self-retention row authorizes nobody), else an
// accepted stream grant at the first stream position that has one; an error while walking the
// positions ends the check. Refusal: blob_not_granted (viewer, blob). Store failures pass
// unchanged.
// Whether `viewer_key_id` holds its own at-rest grant on the blob. The self-retention recipient
// is never a viewer: its row is this node's custody of the key, and honouring it as a grant
// would read every self and family blob to any caller that names it.
bool holds_viewer_grant(const BlobStorage& store, const BlobHash& at_rest_sha256,
                        std::string_view viewer_key_id);

void require_blob_dek_binding(std::string_view viewer_key_id, const BlobStorage& store,
                              const audience::AudienceResolver& audience,
                              const BlobHash& at_rest_sha256, CryptoTier tier);

}  // namespace fenra::federation::at_rest
