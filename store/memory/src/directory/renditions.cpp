// MemoryDirectory: the rendition index (which derived renditions exist for an original blob) and
// its projection from the attestations. Reads copy under one hold of the memory backend lock.

#include "directory/renditions.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/rules/renditions.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

void upsert_rendition_row(MemoryState& state, const records::Attestation& row) {
  std::optional<records::Rendition> rendition = federation::rules::rendition_of(row);
  if (!rendition) return;
  std::erase_if(state.blob_renditions, [&](const records::Rendition& held) {
    return held.rendition_sha256_hex == rendition->rendition_sha256_hex;
  });
  state.blob_renditions.push_back(std::move(*rendition));
}

void drop_renditions_of(MemoryState& state, std::string_view source_attestation_id) {
  std::erase_if(state.blob_renditions, [&](const records::Rendition& held) {
    return held.source_attestation_id == source_attestation_id;
  });
}

std::vector<records::Rendition> MemoryDirectory::list_derived_hex(
    std::string_view original_sha256_hex) const {
  // Refused before the lock; the stored digests are lower case.
  const std::string original =
      base::hex_encode(federation::rules::decode_sha256_hex(original_sha256_hex));
  std::vector<records::Rendition> out = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Rendition> kept;
    for (const records::Rendition& held : state.blob_renditions) {
      if (held.original_sha256_hex == original) kept.push_back(held);
    }
    return kept;
  });
  federation::rules::sort_renditions(out);
  return out;
}

}  // namespace fenra::store::memory
