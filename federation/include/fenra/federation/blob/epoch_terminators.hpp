#pragma once

// The key epochs of a self or family stream: every chunk of an epoch is sealed under the
// epoch's key with a STREAM nonce (a prefix derived from key, stream and epoch, the chunk's
// counter in its epoch, and a last-chunk flag), and exactly one chunk, the terminator, closes an
// epoch. A reader that finds an epoch without its last chunk knows the stream was cut; a
// terminated epoch takes nothing more, so nothing is appended after the fact under its key.
//
// Written once over BlobStorage. Blocking (the store and the content master); holds no lock:
// races with concurrent appends are settled by the chunk store's counter and epoch checks,
// retried a bounded number of times.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::blob {

// The highest epoch that can be terminated: its terminator seq is the largest signed value.
inline constexpr std::uint64_t kTerminatorEpochLimit = TERMINATOR_SEQ_BASE - 1;
inline constexpr int kTerminatorAttempts = 8;

// One sealed chunk: the ciphertext with its tag, and its STREAM nonce.
struct SealedStreamChunk {
  BlobBytes ciphertext;
  at_rest::Nonce nonce{};
};

// Seals `plaintext` under `key` at the STREAM nonce of (stream, epoch, counter, last), binding
// `associated_data`. Backend "stream nonce: {cause}" or the at-rest seal's display.
SealedStreamChunk seal_stream_chunk(at_rest::DekView key, std::string_view stream_id,
                                    std::uint64_t epoch, std::uint32_t counter, bool last,
                                    at_rest::ByteView plaintext,
                                    at_rest::ByteView associated_data);

// The epoch's key, from its self-retention wrap under this node's content master: only the
// sealing node can do this. The content master's failure passes through; an unwrap failure is
// backend carrying its display.
at_rest::Dek resolve_epoch_key(const BlobStorage& store, const StreamKeyRow& row);

// A reader of a stream: its key id and its published content keys (base64 text).
struct StreamKeyRecipient {
  std::string key_id;
  std::string x25519_b64;
  std::string ml_kem_768_b64;
};

// Wraps the epoch key for every recipient not in `granted`, in order, and stores the wraps in
// one stream_dek_put_grants (a wrap already stored stays). Answers the number handed to the
// store; 0 without touching it. A wrap failure stores nothing of this call.
std::uint64_t grant_epoch_key(const BlobStorage& store, const StreamKeyRow& row,
                              at_rest::DekView key,
                              const std::vector<StreamKeyRecipient>& recipients,
                              const std::set<std::string>& granted);

struct TerminatorRequest {
  StreamKeyRow row;  // the epoch to terminate, as the caller last read it
  std::string cohort_scope;
  std::string owner_key_id;  // this node's signing key id
  std::string stream_id;
  std::optional<std::string> community_key_id;
  std::optional<BlobBytes> aad;
};

// Seals and stores the epoch's terminator (seq TERMINATOR_SEQ_BASE + epoch, empty plaintext, the
// slot {chunk_count, last}); done at once when the epoch is already terminated. Only the
// epoch's own sender may terminate it. A counter or epoch moved by a concurrent append is
// re-read and retried, at most kTerminatorAttempts times. Throws BlobError.
void append_epoch_terminator(const BlobStorage& store, const TerminatorRequest& request);

}  // namespace fenra::federation::blob
