#pragma once

// Building a key grant set afresh from the wraps the store holds for one axis, and the emission
// ledger that tells which owed axes have grants newer than their last emission. Written once
// over BlobStorage, so every backend runs the same steps, checks and texts.
//
// Reads (and the ledger's marks) are single store statements: nothing here opens a transaction
// or holds a lock, so a concurrent writer may add grants between two reads. That is why an
// emitter reads the watermark before it assembles and marks last with that same watermark: a
// grant written meanwhile is newer than the mark and leaves the axis dirty. Any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"

namespace fenra::federation::key_grants {

// This node's own content-master retention wrap; it never travels and never counts.
using at_rest::kSelfRetentionRecipient;

// The full current set of `axis`, or none when the store holds no wrap for it: epoch wraps by
// member, content wraps by recipient (the retention wrap left out, the digest re-encoded in
// lower case), stream wraps sealed by the stream's recorded owner only (none when the stream has
// no recorded owner). Wraps are copied as stored, never re-wrapped or filtered by algorithm.
// Throws BlobError: invalid argument "key_grant axis names a non-hex at_rest_sha256 {text}",
// or the store's own error unchanged.
std::optional<KeyGrant> assemble_key_grant_set(const BlobStorage& storage,
                                               const KeyGrantAxis& axis);

// Refuses, before anything is read, an axis no store read could answer: a content axis whose
// digest is not 64 hexadecimal digits (the invalid argument above).
void check_key_grant_axis(const KeyGrantAxis& axis);

// The newest counting grant's created_at of the axis; none when it has none (or, on SQLite,
// when the stored text does not read as a time). Throws BlobError.
std::optional<base::Instant> key_grant_watermark(const BlobStorage& storage,
                                                 const KeyGrantAxis& axis);

// Moves the axis's ledger to `watermark` unless it is already there or later. Throws BlobError.
void mark_key_grant_emitted(const BlobStorage& storage, const KeyGrantAxis& axis,
                            const base::Instant& watermark);

// Every axis owed by `node_key_id` whose set must be emitted again: epochs it minted (by
// community, then epoch), then invisible-encrypted blobs it authored (by hash; the scope from
// the blob's provenance), then streams it owns (by stream, then epoch). Throws BlobError.
std::vector<KeyGrantAxis> list_key_grant_dirty(const BlobStorage& storage,
                                               std::string_view node_key_id);

}  // namespace fenra::federation::key_grants
