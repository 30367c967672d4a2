#pragma once

// The adoption of sealed bytes received from a peer, the rules both adopt roads share (a whole
// blob through the engine's adopt procedure, a run of stream chunks through a store's
// adopt_sealed_chunks): the envelope shape, the batch limits of a chunk run,
// and what an adopt needs to know of this node to decide whether to hold the bytes and to
// project the key grants that arrived before them.

#include <cstdint>
#include <span>
#include <vector>

#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/blob/adopted_binding.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::blob {

// This node as an adopt sees it. `hold.self_key_id` is this node's federation key id (the
// member the community-DEK minter is derived for); the directory and the resolver serve the
// hold decision and the pending key-grant projection. Borrowed for the call only.
struct AdoptContext {
  const FederationDirectory& directory;
  const audience::AudienceResolver& audience;
  audience::HoldContext hold;
};

// Bytes without the at-rest envelope shape are refused: BlobError invalid argument "adopt: the
// bytes do not have the at-rest envelope shape ({cause}); an adopt stores sealed bytes verbatim
// and nothing else".
void require_sealed_envelope_for_adopt(std::span<const std::uint8_t> bytes);

// The limits of one append or adopt run, refused as invalid argument: no chunk ("adopt_sealed_
// chunks: an empty batch"), more than 64 chunks, more than 33554432 bytes summed over the
// chunks' inline bodies ("... {n} chunks / {n} bytes in one batch; at most {max} — split the
// run"). `inline_sizes` holds the size of every inline body of the run.
void check_adopt_sealed_chunks_batch(std::size_t chunk_count,
                                     std::span<const std::uint64_t> inline_sizes);

// One sealed chunk received from a peer: its stream position, its at-rest envelope (stored
// verbatim, never opened) and the plaintext length the author declares.
struct SealedChunk {
  std::uint64_t seq = 0;
  BlobBytes envelope;
  std::uint64_t plaintext_size = 0;
};

// The adopt run over sealed chunks of one stream at one epoch, under the author's provenance,
// on any backend. Whole-call refusals, in this order and before anything is written: the first
// chunk without the at-rest envelope shape, the provenance (resolve_adopted_binding with
// `context.hold.self_key_id`), the hold decision; then the append's own whole-run refusals
// inside its transaction (the batch limits, the stream's claim). Answers one entry per input
// chunk, in input order: the chunk's address, or the refusal of its own append slot (the other
// chunks stay stored). Every stored chunk then projects the key grants pending for it; a
// projection failure throws BlobError backend "pending key_grant projection: {cause}" with the
// chunks (and the projections before it) kept.
std::vector<ChunkSlotAnswer> adopt_sealed_chunks(const BlobStorage& store,
                                                 std::string_view stream_id, std::uint64_t epoch,
                                                 std::vector<SealedChunk> chunks,
                                                 const AdoptProvenance& provenance,
                                                 const AdoptContext& context);

}  // namespace fenra::federation::blob
