/*
 * Turns the recorded chunk rows of a plaintext stream into the canonical JSON text of its
 * manifest, with the digest and total size that go with it. Nothing is stored here: the caller
 * gets the finished CommonsSeal, or an error if any row or limit is violated.
 */
#include "fenra/federation/blob/commons_seal.hpp"

#include <limits>
#include <span>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/manifest.hpp"

namespace fenra::federation::blob {

// The manifest lists the chunks in the order of `rows`; nothing is sorted here, so the caller must
// pass them in stream order.
CommonsSeal commons_seal_manifest(std::string_view stream_id,
                                  const std::vector<CommonsSealRow>& rows,
                                  std::uint64_t inline_cap) {
  if (rows.empty()) {
    throw BlobError::invalid_argument("stream " + std::string(stream_id) + " has no chunks");
  }
  ChunkManifest manifest;
  manifest.v = 1;
  for (const CommonsSealRow& row : rows) {
    if (row.tier != CryptoTier::Plaintext) {
      throw BlobError::invalid_argument(
          "seal_stream: stream " + std::string(stream_id) + " chunk " +
          base::hex_encode(row.chunk_sha) + " is recorded at tier " +
          std::string(crypto_tier_label(row.tier)) +
          "; the commons seal writes a plaintext manifest and refuses to write one over a sealed "
          "chunk row \u2014 seal an encrypted stream through seal_stream_scoped "
          "(BLOB_ENCRYPTION_AT_REST.md \u00a712.3, I32)");
    }
    // A negative stored size reads as a huge unsigned one and fails here too.
    const auto size = static_cast<std::uint64_t>(row.size_bytes);
    if (size > std::numeric_limits<std::uint32_t>::max()) {
      throw BlobError::invalid_argument("seal_stream: chunk size " + std::to_string(size) +
                                        " does not fit u32 (one-chunk cap)");
    }
    // Tested by subtraction before the addition, since the unsigned sum would otherwise wrap
    // without notice.
    if (manifest.total_size > std::numeric_limits<std::uint64_t>::max() - size) {
      throw BlobError::invalid_argument("seal_stream: total_size overflow");
    }
    manifest.total_size += size;
    manifest.chunks.push_back(
        ManifestChunk{row.chunk_sha, static_cast<std::uint32_t>(size), std::nullopt, std::nullopt});
  }
  CommonsSeal seal;
  seal.text = manifest_canonical_json(manifest);
  // The cap applies to the JSON text, not to the chunk bytes it describes. A text of exactly
  // inline_cap bytes passes.
  if (seal.text.size() > inline_cap)
    throw BlobError::inline_size_exceeded(seal.text.size(), inline_cap);
  // The digest covers exactly the bytes of seal.text, so the text must not change after this
  // point.
  seal.sha256 = crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(seal.text.data()), seal.text.size()));
  // The total is unsigned here but must also fit a signed 64-bit value, which is half the range
  // the overflow test above allows.
  if (manifest.total_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw BlobError::invalid_argument("seal_stream: total_size exceeds i64");
  }
  seal.total_size = manifest.total_size;
  return seal;
}

}  // namespace fenra::federation::blob
