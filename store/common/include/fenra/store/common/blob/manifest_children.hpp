#pragma once

// The rules record_manifest_child shares across the store backends: the child index as the
// relation table's signed column, and the outcome of the re-read that follows the
// insert-if-absent.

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

}  // namespace fenra::store::blob
