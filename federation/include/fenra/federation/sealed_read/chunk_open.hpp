#pragma once

// Opening one sealed chunk for a viewer: a chunk of a sealed chunk DAG, or one chunk of a stream
// read by position. Every chunk is a blob row of its own, addressed by the SHA-256 of its stored
// envelope. The open checks the row's tier, finds the key the chunk was sealed under (the
// viewer's at-rest grant, the stream's epoch key or the community's epoch key), checks the
// stored bytes against their address and opens them under the chunk's associated data; a chunk
// opened under a stream epoch key also has its STREAM nonce proved and its position recorded.
//
// Threads: a ChunkReadContext belongs to one read and is lent to one open (or one
// prepare_stream_chunk) at a time, so the key finding of a read is strictly sequential; only the
// envelope opens after it may run at once. Nothing in it outlives the read or is shared between
// reads; its keys are wiped when it is dropped.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/federation/at_rest/envelope.hpp"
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
  // The chunk's row head as the caller already read it for this open (a read by position reads
  // it first): the open does not read it again.
  const BlobHead* read_head = nullptr;
  // The caller had the viewer cascade authorize the viewer on this community_dek row, which is
  // the viewer's member grant in the row's epoch found: the open does not ask for it again.
  bool member_authorized = false;
};

// The chunk's plaintext. Refusals in check order (backend unless said): the absent-blob
// verdict; "stream chunk {hex} is recorded at tier {T} but was asked for at {T}"; "stream chunk
// {hex} is plaintext; nothing to open"; the community binding's absence; not granted (a stranger)
// or chunk key not yet granted (an authorized viewer without this chunk's key); "stream chunk
// {hex} is not an inline row"; hash mismatch; "... is not an envelope (...)"; the STREAM nonce
// refusals; seal did not open; the cascades' crypto failures.
BlobBytes open_stream_chunk(const SealedStore& store, const ChunkOpen& open,
                            ChunkReadContext& context);

// ---- open_stream_chunk in its steps, for a read that opens many chunks at once ----
//
// prepare_stream_chunk runs the row's checks and finds the key (through the read's context, so
// on the read's thread, one chunk after another); the body is then read (get_blobs reads a
// DAG's bodies together) and checked, and the envelope opened. The checks and texts are
// open_stream_chunk's, in its order. Opening an envelope under a community or stream key is a
// pure function of its arguments, so those opens may run on any thread at once; an at-rest
// grant opens through the viewer cascade.

// The key a chunk opens under, found before its body is read. Owns a copy of an epoch key,
// wiped when it is dropped.
class PreparedChunk {
 public:
  enum class Kind { AtRestGrant, Stream, Community };

  PreparedChunk() = default;
  PreparedChunk(PreparedChunk&& other) noexcept;
  PreparedChunk& operator=(PreparedChunk&& other) noexcept;
  PreparedChunk(const PreparedChunk&) = delete;
  PreparedChunk& operator=(const PreparedChunk&) = delete;
  ~PreparedChunk();

  Kind kind = Kind::AtRestGrant;
  CryptoTier tier = CryptoTier::InvisibleEncrypted;  // the row's
  std::array<std::uint8_t, 32> key{};                // Stream and Community
  std::uint64_t epoch = 0;                           // Stream
};

// The refusals of open_stream_chunk up to and including the missing key.
PreparedChunk prepare_stream_chunk(const SealedStore& store, const ChunkOpen& open,
                                   ChunkReadContext& context);
// The stored bytes of the chunk as get_blob read them, checked against the chunk's address:
// "stream chunk {hex} is not an inline row", then the hash mismatch.
ByteView checked_chunk_body(const ChunkOpen& open, const std::optional<BlobBody>& body);
// checked_chunk_body in its two halves, for a read that runs them on two threads over the same
// bytes: the form ("is not an inline row"), and the address check of those bytes. Nothing
// opened from the bytes may be handed out before the address check passed.
ByteView inline_chunk_body(const ChunkOpen& open, const std::optional<BlobBody>& body);
// The same for a body read by get_blobs_into: its bytes when it was inline, else nullopt.
ByteView inline_chunk_body(const ChunkOpen& open, const std::optional<ByteView>& inline_bytes);
void check_chunk_address(const ChunkOpen& open, ByteView bytes);
// Opens the envelope parsed from the checked body into a plaintext of its own; a chunk opened
// under a stream key sets `position`.
BlobBytes open_chunk_envelope(const SealedStore& store, const ChunkOpen& open,
                              const PreparedChunk& prepared, const at_rest::AtRestEnvelopeView& envelope,
                              std::optional<OpenedStreamPosition>& position);
// Opens a community-keyed envelope straight into `out` when it opens to exactly out.size()
// bytes, with open_chunk_envelope's refusals, and says so; false (nothing done) for any other
// key or size, which the caller then opens with open_chunk_envelope.
bool open_chunk_envelope_into(const ChunkOpen& open, const PreparedChunk& prepared,
                              const at_rest::AtRestEnvelopeView& envelope,
                              std::span<std::uint8_t> out);

}  // namespace fenra::federation::sealed_read
