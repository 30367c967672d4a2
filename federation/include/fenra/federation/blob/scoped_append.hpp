#pragma once

// A producer's chunk appended to a stream at any cohort scope, stored at the scope's tier:
//   plaintext: unsealed;
//   community_dek: sealed under the community's current epoch key, the chunk bound to that
//     epoch so the store refuses it (nothing stored) once a rotation has moved the epoch; the
//     append then re-reads the epoch and seals again, kCommunityAppendAttempts times at most;
//   invisible_encrypted (self, family): a stream that already holds chunks but no stream key row
//     stays per-chunk keyed (a fresh key per chunk, kept under the content master and wrapped to
//     the scope's devices); any other stream is stream-keyed (stream_keyed_append.hpp), so one
//     chunk DAG never mixes the two key modes.
// The perceptual-hash gate runs on the plaintext at every tier before anything is sealed.
//
// Written once over BlobStorage and FederationDirectory. Blocking, no lock, no state between
// calls. The outcome names the key-grant set the caller emits; nothing is emitted here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fenra/federation/blob/stream_keyed_append.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::federation::blob {

inline constexpr int kCommunityAppendAttempts = 3;

struct ScopedChunk {
  std::string cohort_scope;
  std::string stream_id;
  std::uint64_t seq = 0;
  BlobBytes plaintext;
  std::uint64_t epoch = 0;  // the producer's epoch label, stored on the chunk row as given
  // The community for community/affiliations; the owner (self) or family key id for self/family.
  std::optional<std::string> community_key_id;
  std::optional<BlobBytes> aad;  // bound into a seal; refused at the plaintext tier
};

// Refusals: invalid argument for a seq in the terminator range and "stream epoch exceeds i64",
// at every tier before anything is read; resolve_write_tier's; backend "put_blob_chunk_scoped:
// signer key id: {cause}"; the gate's; invalid argument "blob {sha} is at the plaintext tier;
// ...", "community_key_id required", "cohort_scope {scope} requires the owner (self) or family
// key id in the community_key_id argument"; EpochNotCurrent after three moved epochs; the
// stream-keyed append's. Other failures pass unchanged; a per-chunk chunk stays stored when its
// key cascade fails afterwards.
ScopedChunkOutcome put_blob_chunk_scoped(const BlobStorage& store,
                                         const FederationDirectory& directory,
                                         const records::LocalSigner& signer,
                                         const ScopedChunk& chunk);

// The same with the writer's key id from `writer_key_id`, for a node whose key id comes from
// its classical signer; a base::Error it throws is the "signer key id" backend failure.
ScopedChunkOutcome put_blob_chunk_scoped(const BlobStorage& store,
                                         const FederationDirectory& directory,
                                         const ScopedChunk& chunk,
                                         const std::function<std::string()>& writer_key_id);

}  // namespace fenra::federation::blob
