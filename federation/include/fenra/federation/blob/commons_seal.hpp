#pragma once

// The commons seal's manifest: the flat version-1 manifest of a live plaintext stream of the
// federation cohort, built from the stream's index rows in seq order. Only "sha" and "size" per
// chunk; no seq, epoch, tier, key mode or stream id, so the same chunks always give the same
// bytes and address. A stream of any other cohort, or holding a sealed chunk, is sealed through
// seal_stream_scoped instead.
//
// Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::blob {

// One index row of the stream, joined with its chunk's blob row.
struct CommonsSealRow {
  BlobHash chunk_sha{};
  std::int64_t size_bytes = 0;  // as stored; taken as unsigned
  CryptoTier tier = CryptoTier::Plaintext;
};

struct CommonsSeal {
  std::string text;   // the canonical manifest bytes
  BlobHash sha256{};  // their SHA-256: the sealed stream's address
  std::uint64_t total_size = 0;
};

// Throws BlobError, in this order: invalid argument "stream {id} has no chunks"; per row in
// order, a tier other than plaintext (naming the chunk and tier), a size that does not fit
// u32, an overflowing total; InlineSizeExceeded when the text is longer than `inline_cap` (a
// text exactly as long passes); invalid argument "seal_stream: total_size exceeds i64".
CommonsSeal commons_seal_manifest(std::string_view stream_id,
                                  const std::vector<CommonsSealRow>& rows,
                                  std::uint64_t inline_cap);

}  // namespace fenra::federation::blob
