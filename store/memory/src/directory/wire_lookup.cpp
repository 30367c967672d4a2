// MemoryDirectory: the signed wire index's point read by content hash. The index is a cache over
// the stored records: a hit is reloaded through this directory's own reads and re-hashed, so an
// entry left stale by a later change of its record answers nothing, never wrong bytes.
//
// Threads: the lock is held for the index lookup alone; the reload takes it again for each read,
// so a write between the two shows as a mismatch, never as torn bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

std::optional<std::vector<std::uint8_t>> MemoryDirectory::lookup_signed_record_by_content_hash(
    std::string_view kind, std::string_view content_hash) const {
  const std::optional<std::string> record_key =
      backend_->with_state([&](const MemoryState& state) -> std::optional<std::string> {
        const auto found = state.signed_wire_index.find(std::pair(kind, content_hash));
        if (found == state.signed_wire_index.end()) return std::nullopt;
        return found->second;
      });
  if (!record_key) return std::nullopt;

  // Families and communities are read back in the signed form this store keeps beside them;
  // every other kind through the shared reload.
  std::optional<std::string> bytes = group_wire_bytes(kind, *record_key);
  if (!bytes && kind != "Family" && kind != "Community") {
    bytes = store::signed_wire_index_entry(*this, kind, *record_key);
  }
  if (!bytes) return std::nullopt;

  return wire_bytes_if_current(kLogTarget, kind, content_hash, *bytes);
}

}  // namespace fenra::store::memory
