/*
 * Checks a stream seal before it is written and words the refusals for abandoned and moved
 * streams. check_stream_seal throws at the first fault, so its caller receives the bind values
 * only after the body and each child have passed. The abandonment text is shared with
 * judge_stream_claim on the append side.
 */
#include "fenra/store/common/blob/stream_seal.hpp"

#include "fenra/federation/blob/floor.hpp"
#include "fenra/store/common/blob/stream_append.hpp"

namespace fenra::store::blob {

using federation::BlobError;

namespace {

// The size is tested first, so an oversized body is refused before its digest is checked. A body
// of exactly inline_cap bytes passes.
void check_stored_bytes(const federation::BlobHash& sha256, const federation::BlobBytes& bytes,
                        std::uint64_t inline_cap) {
  if (bytes.size() > inline_cap) throw BlobError::inline_size_exceeded(bytes.size(), inline_cap);
  federation::check_blob_sha256(sha256, bytes);
}

}  // namespace

StreamSealBinds check_stream_seal(const federation::StreamSealWrite& write,
                                  std::uint64_t inline_cap) {
  federation::blob::check_storage_floor(write.cohort_scope, write.tier);
  check_stored_bytes(write.sha256, write.body, inline_cap);
  if (write.size_bytes > static_cast<std::uint64_t>(INT64_MAX)) {
    throw BlobError::invalid_argument("seal_stream_with_scope: size_bytes exceeds i64");
  }
  for (const federation::StreamSealChild& child : write.children) {
    check_stored_bytes(child.sha256, child.envelope, inline_cap);
  }
  // size_bytes was refused above if too large, whereas chunk_count is clamped to 2^63 - 1.
  return StreamSealBinds{static_cast<std::int64_t>(write.size_bytes),
                         saturated(write.chunk_count)};
}

std::string stream_abandoned_text(std::string_view stream_id) {
  return "stream_abandoned: stream " + std::string(stream_id) +
         " was abandoned by its owner; its id is tombstoned and never reused "
         "(FenraPersist#954) \u2014 start a new stream";
}

// Returns the error for the caller to throw. `count` is what the stream has and `chunk_count` what
// the manifest covers, for example 7 against 5.
BlobError stream_seal_moved(std::string_view stream_id, std::int64_t count,
                            std::uint64_t chunk_count) {
  return BlobError::invalid_argument(
      "seal_stream_with_scope: stream " + std::string(stream_id) + " has " +
      std::to_string(count) + " chunk(s) but the manifest was built over " +
      std::to_string(chunk_count) +
      "; the stream moved under the seal \u2014 list it again (BLOB_ENCRYPTION_AT_REST.md "
      "\u00a712.3)");
}

}  // namespace fenra::store::blob
