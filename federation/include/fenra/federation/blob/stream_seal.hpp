#pragma once

// The stream seal: a live stream, the chunk rows producers appended one by one under a cohort
// scope, turned into one chunk-DAG blob whose manifest names every chunk in seq order and whose
// address is the manifest's SHA-256. At plaintext the manifest is stored in clear and this node
// announces its custody; at community_dek it is sealed under the community's current epoch key
// (re-sealed when a rotation moves the epoch under the write) and announced; at
// invisible_encrypted (self, family) it is sealed under a fresh key kept under this node's
// content master and wrapped to every recipient of the scope, and never announced. A sealed
// manifest too large for one inline row is split into sealed children under a paged root.
//
// Before anything of the DAG is written the seal checks that the caller is the stream's writer
// and that every chunk row sits at the DAG's tier, scope and community; a stream-keyed stream
// has every open key epoch closed by its terminator first. The store's write then refuses a
// stream that moved since it was listed, so no chunk ever ends up outside a stored manifest.
//
// Written once over BlobStorage and FederationDirectory. Blocking, no lock held across steps,
// no state between calls; appends and other seals may run meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/at_rest/cascade.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::federation::blob {

inline constexpr int COMMUNITY_SEAL_ATTEMPTS = 3;
inline constexpr std::string_view kStreamSealOperation = "seal_stream_scoped";

struct StreamSealRequest {
  std::string cohort_scope;
  std::string stream_id;
  // The community for community/affiliations; the owner (self) or family key id for self/family.
  std::optional<std::string> community_key_id;
  std::optional<std::string> media_type;
  std::optional<BlobBytes> aad;  // bound into the manifest's seal, never stored
};

struct ScopedSealOutcome {
  BlobHash manifest_sha256{};
  CryptoTier tier = CryptoTier::Plaintext;
  std::optional<std::uint64_t> epoch;  // community_dek only
  std::uint64_t chunk_count = 0;       // chunk rows under the manifest, terminators included
  std::uint64_t total_size = 0;        // the sum of the chunks' plaintext sizes
  at_rest::GrantReport report;         // empty at plaintext
  std::vector<key_grants::KeyGrantAxis> axes;  // the key-grant sets this seal owes
};

// Nothing, or the ownership refusal of `operation` over the stream's row (see the texts in the
// source): a missing row (corruption), a scope or community other than the call's, another
// owner. A row without an owner accepts any writer.
void check_stream_ownership(const std::optional<StreamRow>& row, std::string_view operation,
                            std::string_view stream_id, std::string_view cohort_scope,
                            const std::optional<std::string>& community_key_id,
                            std::string_view writer_key_id);

// Walks the rows in order and stops at the first one at another tier, under another cohort, or
// (at community_dek) without its epoch binding or bound to another community.
void check_dag_chunk_rows(const BlobStorage& store, const std::vector<StreamChunk>& rows,
                          CryptoTier tier, std::string_view cohort_scope,
                          const std::optional<std::string>& community_key_id);

// Throws BlobError: the tier's refusals, "stream {id} has no chunks", the ownership and chunk-row
// refusals, the terminators', the manifest's, the store's (a stream that moved under the seal
// included), EpochNotCurrent after three moved epochs, and the key cascades'. What was stored
// before a failure stays (terminators; the DAG once its write succeeded).
ScopedSealOutcome seal_stream_scoped(const BlobStorage& store,
                                     const FederationDirectory& directory,
                                     const records::LocalSigner& signer,
                                     const StreamSealRequest& request);

}  // namespace fenra::federation::blob
