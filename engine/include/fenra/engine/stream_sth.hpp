#pragma once

// This node's signed tree head over a stream's chunks. The tree over chunk hashes is a wire
// rule: every node must compute the same root from the same hashes, since peers store a head
// only after recomputing its root from the chunks they hold. Leaves are the chunks' SHA-256
// values in seq order, leaf-hashed as they are (never re-hashed first); the tree is RFC 6962's.
//
// Minting stores nothing: the caller hands the head to put_stream_sth like any producer's.
// Threads: may be called from any thread that may block (a hardware-held key signs inline).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/engine/audit/merkle_log.hpp"

namespace fenra::verify {
class TransparencyLog;
}

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {

using ChunkHash = std::array<std::uint8_t, 32>;

// A fresh in-memory log over the first `tree_size` hashes, appended in order; the caller keeps
// `tree_size` <= chunk_shas.size(). Throws federation::BlobError (backend) when an append fails.
std::unique_ptr<verify::TransparencyLog> stream_chunk_tree(std::span<const ChunkHash> chunk_shas,
                                                           std::uint64_t tree_size);

// The head over the first `tree_size` of the stream's chunk hashes (later ones are ignored),
// signed hybrid by the engine's LocalSigner, log id "stream:" + stream_id, no witnesses. The
// signer is checked before any argument; the clock is read once. Throws federation::BlobError:
// attestation-emission for an engine without a post-quantum LocalSigner, invalid-argument for a
// tree size outside 1..=chunk_shas.size(), backend for a tree or signing failure.
audit::SignedTreeHead produce_stream_sth(const EngineServices& services,
                                         std::string_view stream_id,
                                         std::span<const ChunkHash> chunk_shas,
                                         std::uint64_t tree_size);

// The same signed by `signer`, which the caller took through announcing_signer, at `now`.
audit::SignedTreeHead produce_stream_sth(const records::LocalSigner& signer, base::Instant now,
                                         std::string_view stream_id,
                                         std::span<const ChunkHash> chunk_shas,
                                         std::uint64_t tree_size);

}  // namespace fenra::engine
