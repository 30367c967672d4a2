#pragma once

// Abandoning a live stream: the owner's answer to a streaming publish refused midway. The
// stream id is tombstoned for good (every later append is refused as abandoned), its index rows
// and per-epoch counters go, and its sealed chunk blobs are evicted with their key grants and
// community-epoch bindings; plaintext chunk blobs stay, since other streams or DAGs may name
// them. A sealed stream is never abandoned: its DAG is evicted as a blob.
//
// Written once over BlobStorage; the store's abandon_stream_floor does the work in one unit.
// Blocking, no state between calls.

#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::federation::blob {

// The caller is `signer` under the derived federation key id an append records as a stream's
// owner. Throws BlobError: backend "abandon_stream: signer: {cause}" when that key id cannot be
// formed; invalid argument "stream_unknown: ...", "stream_not_owned: ..." or "stream_sealed:
// ..." (nothing changed); the store's own failures unchanged. The owner abandoning an
// abandoned stream again answers `already` with zero counts.
AbandonOutcome abandon_stream(const BlobStorage& store, const records::LocalSigner& signer,
                              std::string_view stream_id);

}  // namespace fenra::federation::blob
