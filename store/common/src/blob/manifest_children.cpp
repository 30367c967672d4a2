/*
 * Converts manifest child records between their column form and the federation types. Indexes
 * cross between unsigned and signed 64-bit, and hashes arrive as byte spans whose length is
 * checked before any copy. Bad caller input is an invalid argument, while a malformed stored value
 * is a backend error.
 */
#include "fenra/store/common/blob/manifest_children.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace fenra::store::blob {

std::int64_t manifest_child_index(std::uint64_t child_index) {
  // 2^63 - 1 is the last index accepted; 2^63 would turn negative in the signed column.
  if (child_index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw federation::BlobError::invalid_argument("child index exceeds i64");
  }
  return static_cast<std::int64_t>(child_index);
}

federation::ManifestChildOutcome recorded_child_outcome(std::span<const std::uint8_t> stored,
                                                        const federation::BlobHash& child) {
  using Outcome = federation::ManifestChildOutcome;
  Outcome out;
  // The length test must come first, since the comparison and the copy below both run for
  // stored.size() bytes.
  if (stored.size() != out.recorded_child.size()) {
    throw federation::BlobError::backend("record_manifest_child: a recorded child_sha256 of " +
                                         std::to_string(stored.size()) + " bytes");
  }
  // Recording the same child again is no conflict: the outcome goes back with its default kind and
  // recorded_child untouched.
  if (std::equal(stored.begin(), stored.end(), child.begin())) return out;
  out.kind = Outcome::Kind::kConflict;
  std::copy(stored.begin(), stored.end(), out.recorded_child.begin());
  return out;
}

federation::ManifestChildRow manifest_child_row(std::int64_t child_index,
                                                std::span<const std::uint8_t> child_sha256) {
  federation::ManifestChildRow row;
  // A negative value would become a huge index in the unsigned cast below.
  if (child_index < 0) throw federation::BlobError::backend("negative child_index");
  if (child_sha256.size() != row.child_sha256.size()) {
    // The one wording of the 32-byte column check, whichever column it guards.
    throw federation::BlobError::backend("stream-sth root_hash column expected 32 bytes, got " +
                                         std::to_string(child_sha256.size()));
  }
  row.child_index = static_cast<std::uint64_t>(child_index);
  std::copy(child_sha256.begin(), child_sha256.end(), row.child_sha256.begin());
  return row;
}

}  // namespace fenra::store::blob
