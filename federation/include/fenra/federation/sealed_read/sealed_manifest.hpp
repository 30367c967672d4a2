#pragma once

// Opening a sealed chunk-DAG manifest and the child pages of a v3 root for a viewer.
//
// A chunk DAG at a sealed tier keeps its chunk list as a sealed blob of its own, stored at the
// DAG's address: an inline row while it is adopted and not yet promoted, a chunk_dag row after.
// A root too long for one page lists children instead, each a sealed flat page stored inline at
// its own address under associated data that names the root's stream and the child's index, so
// a page opens only at its own place. Both openings authorize the viewer on the row before
// anything is decrypted, and refuse everything that is not what they open, naming what they
// found instead.
//
// Written once over BlobStorage; reads only (get_blob counts an access on each opened row);
// nothing kept between calls; any thread, any number of readers at once.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/sealed_read/viewer_cascade.hpp"

namespace fenra::federation::sealed_read {

// The caps the engine reports beside an opened manifest.
inline constexpr std::uint64_t kWholeReadCapBytes = 67108864;  // 64 MiB

// What a sealed read works with: the blob store, the directory (tombstones), the self
// collectives (who speaks for a stream's owner) and the cascades. Borrowed for the call.
struct SealedStore {
  const BlobStorage& blobs;
  const FederationDirectory& directory;
  const audience::AudienceResolver& audience;
  const ViewerCascade& cascade;
};

struct SealedManifest {
  BlobHead head;
  blob::ParsedManifest manifest;
  bool operator==(const SealedManifest&) const = default;
};

// The manifest at `at_rest_sha256`, opened for the viewer under the caller's associated data
// alone. In order: the absent-blob verdict; a plaintext row (invalid argument: its manifest is
// in clear); the viewer's authorization; the tombstone fold; a row that is neither chunk_dag nor
// inline (invalid argument "... is a {kind} row, not a held envelope"); the opening; a plaintext
// that is not a manifest (invalid argument "... opened, but its plaintext is not a chunk
// manifest ({parse error})..."); a v3 root at another tier than the row; a flat manifest that
// is not v2/v4 at the row's tier with a stream id.
SealedManifest open_sealed_manifest(const SealedStore& store, const BlobHash& at_rest_sha256,
                                    std::string_view viewer_key_id,
                                    const std::optional<ByteView>& caller_aad);

// Child `child_index` of the v3 `root` opened as a flat page for the viewer, after checking
// that its row is an inline envelope at the root's tier, authorizing the viewer on it, opening
// it under manifest_child_aad(caller data, root stream, index), and holding it to its root
// entry (stream, tier, chunk count, seq run and size: backend "chunk_dag manifest v3 child [i]
// ..."; its own chunk sizes: invalid argument). An index outside the root is invalid argument;
// an absent child is not held, naming the child.
blob::ParsedManifest open_manifest_child(const SealedStore& store,
                                         const blob::ParsedManifest& root,
                                         std::string_view viewer_key_id, std::uint64_t child_index,
                                         const std::optional<ByteView>& caller_aad);

}  // namespace fenra::federation::sealed_read
