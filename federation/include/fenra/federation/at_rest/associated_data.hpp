#pragma once

// Associated data that binds a sealed body to its place, and the STREAM nonces of sealed
// stream chunks.
//
// Associated data is never stored: a reader presents the same bytes again or the open fails.
// A chunk's associated data binds it to (stream, sequence number); a manifest child's to
// (stream, child index); a sealed descriptor's to its blob. The labels differ, so bytes sealed
// for one place never open in another.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::at_rest {

// "fenra-persist:chunk:v1" ‖ u64be(a) ‖ caller data ‖ u64be(s) ‖ stream id ‖ u64be(seq):
// 46 + a + s bytes. An absent caller value and an empty one give the same bytes.
BlobBytes chunk_aad(const std::optional<ByteView>& caller_aad, std::string_view stream_id,
                    std::uint64_t seq);
// The same layout under "fenra-persist:manifest-child:v1" with the child's index in the root
// manifest in place of the sequence number: 55 + a + s bytes.
BlobBytes manifest_child_aad(const std::optional<ByteView>& caller_aad,
                             std::string_view stream_id, std::uint64_t child_index);
// "fenra.sealed_descriptor.v1" ‖ the blob's 32 raw address bytes: 58 bytes.
BlobBytes sealed_descriptor_aad(const BlobHash& at_rest_sha256);

// The STREAM nonce of one chunk: the first 7 bytes of HKDF-SHA256(ikm = dek, no salt,
// info = "fenra-stream-nonce/v1" ‖ stream id ‖ u64be(epoch)), then u32be(counter), then 1 for
// the last chunk of its epoch and 0 otherwise. A derivation failure throws crypto::CryptoError.
Nonce stream_nonce(DekView dek, std::string_view stream_id, std::uint64_t epoch,
                   std::uint32_t counter, bool last);

struct OpenedStreamChunk {
  BlobBytes plaintext;
  StreamNonceSlot slot;  // counter and last flag, as read from the envelope's nonce
};

// Opens one chunk of a sealed stream after proving that its nonce is the STREAM nonce of its
// stream, epoch and key, so a chunk moved to another stream or epoch is refused before any
// decryption. Refusals (BlobError backend unless said):
//   "stream chunk {hex} carries a nonce whose flag byte is not a STREAM flag (VR 5.3.3.1;
//    FenraPersist#969)";
//   "stream nonce: {reason}";
//   "stream chunk {hex} carries a nonce that is not the STREAM nonce of its stream, epoch and
//    DEK (VR 5.3.3.1; FenraPersist#969)";
//   blob_seal_did_not_open for the chunk when the tag does not verify under `associated_data`.
// The caller checks that counters run without gaps and that nothing follows the last chunk.
OpenedStreamChunk check_stream_nonce(DekView dek, std::string_view stream_id,
                                     std::uint64_t epoch, const BlobHash& chunk_sha,
                                     const AtRestEnvelope& envelope, ByteView associated_data);

}  // namespace fenra::federation::at_rest
