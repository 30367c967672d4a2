// Associated data of sealed bodies and STREAM nonces (see associated_data.hpp).

#include "fenra/federation/at_rest/associated_data.hpp"

#include <algorithm>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"

namespace fenra::federation::at_rest {

namespace {

// These labels enter the authenticated bytes or the key derivation, so changing one makes existing
// sealed data fail to open. Distinct labels also keep a chunk and a manifest child at the same
// position apart.
constexpr std::string_view kChunkLabel = "fenra-persist:chunk:v1";
constexpr std::string_view kManifestChildLabel = "fenra-persist:manifest-child:v1";
constexpr std::string_view kSealedDescriptorLabel = "fenra.sealed_descriptor.v1";
constexpr std::string_view kStreamNonceInfo = "fenra-stream-nonce/v1";
// The nonce is 7 derived bytes, 4 counter bytes and 1 flag byte, 12 in all.
constexpr std::size_t kStreamNoncePrefixBytes = 7;

// Most significant byte first: 258 is written as six zero bytes, then 1 and 2.
void put_u64be(BlobBytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void put_text(BlobBytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// label ‖ u64be(a) ‖ caller ‖ u64be(s) ‖ stream id ‖ u64be(position), sized before writing.
BlobBytes placed_aad(std::string_view label, const std::optional<ByteView>& caller_aad,
                     std::string_view stream_id, std::uint64_t position) {
  // Absent caller data and empty caller data give the same bytes, since both write a length of 0.
  const ByteView caller = caller_aad.value_or(ByteView{});
  BlobBytes out;
  // The 24 covers the three 8-byte integers.
  out.reserve(label.size() + 24 + caller.size() + stream_id.size());
  put_text(out, label);
  // The lengths keep the fields from running together: caller "ab" with stream "c" and caller "a"
  // with stream "bc" would otherwise join to the same text.
  put_u64be(out, caller.size());
  out.insert(out.end(), caller.begin(), caller.end());
  put_u64be(out, stream_id.size());
  put_text(out, stream_id);
  put_u64be(out, position);
  return out;
}

std::string stream_chunk_refusal(const BlobHash& chunk_sha, std::string_view reason) {
  return "stream chunk " + base::hex_encode(chunk_sha) + " " + std::string(reason) +
         " (VR 5.3.3.1; FenraPersist#969)";
}

}  // namespace

BlobBytes chunk_aad(const std::optional<ByteView>& caller_aad, std::string_view stream_id,
                    std::uint64_t seq) {
  return placed_aad(kChunkLabel, caller_aad, stream_id, seq);
}

BlobBytes manifest_child_aad(const std::optional<ByteView>& caller_aad,
                             std::string_view stream_id, std::uint64_t child_index) {
  return placed_aad(kManifestChildLabel, caller_aad, stream_id, child_index);
}

// Label and hash both have a fixed length, so no length fields are needed between them.
BlobBytes sealed_descriptor_aad(const BlobHash& at_rest_sha256) {
  BlobBytes out;
  out.reserve(kSealedDescriptorLabel.size() + at_rest_sha256.size());
  put_text(out, kSealedDescriptorLabel);
  out.insert(out.end(), at_rest_sha256.begin(), at_rest_sha256.end());
  return out;
}

// The derived prefix depends on the DEK, stream and epoch, while counter and last only fill the
// tail. Within one such triple the caller must therefore never seal two chunks with the same
// counter and flag, or the nonce repeats.
Nonce stream_nonce(DekView dek, std::string_view stream_id, std::uint64_t epoch,
                   std::uint32_t counter, bool last) {
  BlobBytes info;
  info.reserve(kStreamNonceInfo.size() + stream_id.size() + 8);
  put_text(info, kStreamNonceInfo);
  put_text(info, stream_id);
  // The epoch closes the info at a fixed 8 bytes, so the variable-length stream id before it stays
  // unambiguous.
  put_u64be(info, epoch);
  const std::vector<std::uint8_t> prefix =
      crypto::hkdf_sha256(dek, {}, info, kStreamNoncePrefixBytes);
  Nonce nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  for (int i = 0; i < 4; ++i) {
    // Big-endian into bytes 7 to 10: counter 0x01020304 gives 1, 2, 3, 4.
    nonce[kStreamNoncePrefixBytes + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  }
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// Reads the slot from the nonce, recomputes the nonce for that slot, and decrypts only if the two
// match. The slot is returned with the plaintext because its order among the stream's chunks is
// not judged here.
OpenedStreamChunk check_stream_nonce(DekView dek, std::string_view stream_id,
                                     std::uint64_t epoch, const BlobHash& chunk_sha,
                                     const AtRestEnvelope& envelope, ByteView associated_data) {
  // The flag must be exactly 0 or 1, since stream_nonce produces no other value.
  const std::uint8_t flag = envelope.nonce[11];
  if (flag != 0 && flag != 1) {
    throw BlobError::backend(
        stream_chunk_refusal(chunk_sha, "carries a nonce whose flag byte is not a STREAM flag"));
  }
  OpenedStreamChunk opened;
  for (int i = 0; i < 4; ++i) {
    // The inverse of the counter loop in stream_nonce, so bytes 0, 0, 1, 2 give 258.
    opened.slot.counter = (opened.slot.counter << 8) | envelope.nonce[kStreamNoncePrefixBytes + i];
  }
  opened.slot.last = flag == 1;
  Nonce expected{};
  try {
    expected = stream_nonce(dek, stream_id, epoch, opened.slot.counter, opened.slot.last);
  } catch (const crypto::CryptoError& error) {
    throw BlobError::backend(std::string("stream nonce: ") + error.what());
  }
  // A mismatch gets its own error, which separates a chunk from another stream, epoch or DEK from
  // one whose seal fails to open.
  if (expected != envelope.nonce) {
    throw BlobError::backend(stream_chunk_refusal(
        chunk_sha, "carries a nonce that is not the STREAM nonce of its stream, epoch and DEK"));
  }
  try {
    opened.plaintext =
        crypto::aes256_gcm_open_with_aad(dek, envelope.nonce, associated_data, envelope.ciphertext);
  } catch (const crypto::CryptoError&) {
    // The primitive's reason is dropped: the reader was authorized, the bytes did not open.
    throw BlobError::seal_did_not_open(chunk_sha);
  }
  return opened;
}

}  // namespace fenra::federation::at_rest
