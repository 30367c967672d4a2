#pragma once

// The DEK of a stored blob for a key id, for the reads that open or seal bytes under it. The DEK
// lives in a wiping buffer owned by the caller; nothing is cached between calls.

#include <string_view>

#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::at_rest {

// The DEK of a self or family blob: from the node's self-retention row when there is one (for
// any viewer: this step unwraps, its callers authorize first), else from the viewer's own grant
// opened with this node's content-KEM identity. Neither row: blob_not_granted. A self-retention
// row that does not open: backend "at-rest cascade crypto: {}" (the viewer's grant is not tried
// instead). A viewer grant that does not open: backend "at-rest blob {hex}: no persist
// self-retention grant, and the wrap addressed to {"viewer"} does not open with this node's
// content-KEM identity — that occurrence's private half lives on another device ({cause})".
// Store failures pass unchanged.
Dek unwrap_blob_dek_for_viewer(const BlobStorage& store, const BlobHash& at_rest_sha256,
                               std::string_view viewer_key_id);

// The second step of unwrap_blob_dek_for_viewer over a viewer grant already read (none:
// blob_not_granted), with the same refusals.
Dek unwrap_viewer_grant(const BlobStorage& store, const BlobHash& at_rest_sha256,
                        std::string_view viewer_key_id, const std::optional<WrappedDek>& grant);

// The DEK of the node's self-retention row under the store's content master; backend
// "at-rest cascade crypto: {}" when it does not open.
Dek self_retention_dek(const BlobStorage& store, const WrappedDek& self_row);

}  // namespace fenra::federation::at_rest
