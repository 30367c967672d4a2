#pragma once

// The one door through which a reader opens a single stored row that must hold an at-rest
// envelope inline: a sealed blob, a sealed chunk-DAG manifest or one of its child pages. The
// row must hold an envelope whatever the tier; the opening is chosen by the tier the caller
// names (the row's recorded tier, which the caller has checked). Written once over BlobStorage;
// no lock, nothing kept between calls; any thread.

#include <optional>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/sealed_read/viewer_cascade.hpp"

namespace fenra::federation::sealed_read {

// Reads the row with get_blob (one access counted) and opens it for the viewer under `aad`.
// No row, or a body that is not inline bytes: BlobError not held. A body that is not an
// envelope: backend "blob {hex} is recorded at tier {Tier} but its body is not an at-rest
// envelope ({cause}) — corruption, not plaintext", checked before any key is looked up, at every
// tier. Then InvisibleEncrypted opens through the at-rest cascade, CommunityDek through the
// community key, and Plaintext answers the stored bytes unchanged; the openings' refusals pass
// through.
BlobBytes open_sealed_row(const BlobStorage& store, const ViewerCascade& cascade,
                          const BlobHash& sha256, CryptoTier tier, std::string_view viewer_key_id,
                          const std::optional<ByteView>& aad);

}  // namespace fenra::federation::sealed_read
