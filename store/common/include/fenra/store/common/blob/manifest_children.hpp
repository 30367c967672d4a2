#pragma once

// The rules the manifest-children relation shares across the store backends: the child index as
// the relation table's signed column, the outcome of record_manifest_child's re-read that
// follows the insert-if-absent, and the decoding of one listed row for manifest_children.

#include <cstdint>
#include <span>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::blob {

// The index as stored; at or above 2^63: BlobError invalid argument "child index exceeds i64".
std::int64_t manifest_child_index(std::uint64_t child_index);

// kRecorded when the child recorded at the index is `child`, else kConflict carrying it. A
// stored value that is not 32 bytes: BlobError backend "record_manifest_child: ...".
federation::ManifestChildOutcome recorded_child_outcome(std::span<const std::uint8_t> stored,
                                                        const federation::BlobHash& child);

// One listed relation row as manifest_children answers it: the index first (BlobError backend
// "negative child_index"), then the address (BlobError backend "stream-sth root_hash column
// expected 32 bytes, got {n}"). The schema forbids both; a refusal marks a damaged database.
federation::ManifestChildRow manifest_child_row(std::int64_t child_index,
                                                std::span<const std::uint8_t> child_sha256);

}  // namespace fenra::store::blob
