#pragma once

// The stream-keyed append of a self or family stream: every chunk of an epoch is sealed under
// the epoch's one key (the stream DEK) at its own STREAM-nonce slot, the epoch's chunk count,
// and each recipient receives the key once per epoch. The epoch moves forward on the producer's
// label, when its counter space is spent, and when a member who was granted its key has left
// the roster (the next chunk then goes under a fresh key the removed member never sees); the
// epoch left behind is closed by its terminator first.
//
// Written once over BlobStorage and FederationDirectory. Blocking; holds no lock: a slot taken
// by a concurrent writer is refused by the chunk store with nothing stored, and the append
// re-reads the stream's key state and seals again, at most kStreamSlotAttempts passes in all.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/federation/at_rest/cascade.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"

namespace fenra::federation::blob {

// Passes of the settle loop, counting every epoch roll and every lost slot.
inline constexpr int kStreamSlotAttempts = 8;

// What a scoped chunk append stored.
struct ScopedChunkOutcome {
  BlobHash chunk_sha256{};  // the address the chunk store reported (of the stored bytes)
  CryptoTier tier = CryptoTier::Plaintext;
  std::optional<std::uint64_t> epoch;  // community tier only: the key epoch that sealed it
  at_rest::GrantReport report;         // granted, excluded and the roster, as the key step said
  std::optional<key_grants::KeyGrantAxis> axis;  // the key-grant set the caller emits
};

struct StreamKeyedAppend {
  StreamKeyState prefetched;  // read by the caller just before; the first pass uses it
  std::string cohort_scope;   // "self" or "family"
  std::string group_key_id;   // the self identity or family key
  std::string owner_key_id;   // this node's signing key id, the stream's single sender
  std::string stream_id;
  std::optional<std::string> community_key_id;  // copied into the chunk row
  std::uint64_t epoch_label = 0;
  BlobBytes plaintext;
  std::uint64_t seq = 0;
  std::optional<BlobBytes> aad;
};

// Throws invalid argument "put_blob_chunk_scoped: seq {seq} is in the range persist reserves for
// epoch terminators (≥ 2^62) ..." for a producer's seq at or above TERMINATOR_SEQ_BASE.
void refuse_terminator_seq(std::uint64_t seq);

// Refusals: invalid argument for a seq in the terminator range (nothing read or written);
// backend "put_blob_chunk_scoped: stream {id} could not settle a STREAM-nonce slot in 8
// attempts", "random: {cause}", the key wrap's text, "stream {id} epoch {e} counts {n} chunks,
// past the STREAM counter". Errors of the operations called pass unchanged; epochs terminated
// and key rows or grants stored before a failure stay.
ScopedChunkOutcome stream_keyed_append(const BlobStorage& store,
                                       const FederationDirectory& directory,
                                       const StreamKeyedAppend& request);

}  // namespace fenra::federation::blob
