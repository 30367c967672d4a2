#pragma once

// Opening one sealed chunk for a viewer: a chunk of a sealed chunk DAG, or one chunk of a stream
// read by position. Every chunk is a blob row of its own, addressed by the SHA-256 of its stored
// envelope. The open checks the row's tier, finds the key the chunk was sealed under (the
// viewer's at-rest grant, the stream's epoch key or the community's epoch key), checks the
// stored bytes against their address and opens them under the chunk's associated data; a chunk
// opened under a stream epoch key also has its STREAM nonce proved and its position recorded.
//
// Threads: a ChunkReadContext belongs to one read and is lent to one open at a time; the opens of
// a read are therefore strictly sequential. Nothing in it outlives the read or is shared between
// reads; its keys are wiped when it is dropped.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"

namespace fenra::federation::sealed_read {

using StreamEpochKey = std::array<std::uint8_t, 32>;

// One chunk opened under a stream epoch key, as its nonce places it.
struct OpenedStreamPosition {
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
  std::uint32_t counter = 0;
  bool last = false;
  bool operator==(const OpenedStreamPosition&) const = default;
};

class ChunkReadContext {
 public:
  ChunkReadContext() = default;
  ChunkReadContext(const ChunkReadContext&) = delete;
  ChunkReadContext& operator=(const ChunkReadContext&) = delete;
  ~ChunkReadContext();

  // One entry per chunk that opened under a stream key, in opening order.
  std::vector<OpenedStreamPosition> positions;
  // (community, minter, epoch) for which the viewer's member grant was found in this read.
  std::set<std::tuple<std::string, std::string, std::uint64_t>> verified_memberships;
  // Keys unwrapped in this read, so each epoch's key is unwrapped once per read.
  std::map<std::pair<std::string, std::uint64_t>, StreamEpochKey> stream_keys;
  std::map<std::tuple<std::string, std::string, std::uint64_t>, CommunityEpochKey> community_keys;
};

// Where the key of an invisible-tier chunk is found.
struct ChunkKeySource {
  enum class Kind { ViewerGrant, StreamEpoch, ViewerGrantThenStreamEpoch };
  Kind kind = Kind::ViewerGrant;
  std::uint64_t epoch = 0;  // StreamEpoch and ViewerGrantThenStreamEpoch

  static ChunkKeySource viewer_grant() { return {Kind::ViewerGrant, 0}; }
  static ChunkKeySource stream_epoch(std::uint64_t epoch) { return {Kind::StreamEpoch, epoch}; }
  static ChunkKeySource viewer_grant_then_stream_epoch(std::uint64_t epoch) {
    return {Kind::ViewerGrantThenStreamEpoch, epoch};
  }
};

struct ChunkOpen {
  BlobHash chunk_sha{};
  BlobHash asked_sha{};  // the blob the viewer asked for (the DAG, or the chunk itself)
  std::string_view viewer_key_id;
  CryptoTier tier = CryptoTier::InvisibleEncrypted;  // the tier the chunk is asked for at
  std::string_view stream_id;
  std::uint64_t seq = 0;
  ByteView chunk_aad;  // chunk_aad(caller data, stream, seq)
  ChunkKeySource key_source;
  // The chunk belongs to a DAG the viewer is already authorized on: a missing invisible-tier
  // key is then "not yet granted" (retryable), not a stranger's refusal.
  bool in_authorized_dag = false;
};

// The chunk's plaintext. Refusals in check order (backend unless said): the absent-blob
// verdict; "stream chunk {hex} is recorded at tier {T} but was asked for at {T}"; "stream chunk
// {hex} is plaintext; nothing to open"; the community binding's absence; not granted (a stranger)
// or chunk key not yet granted (an authorized viewer without this chunk's key); "stream chunk
// {hex} is not an inline row"; hash mismatch; "... is not an envelope (...)"; the STREAM nonce
// refusals; seal did not open; the cascades' crypto failures.
BlobBytes open_stream_chunk(const SealedStore& store, const ChunkOpen& open,
                            ChunkReadContext& context);

}  // namespace fenra::federation::sealed_read
