// MemoryDirectory: the full rebuild of the signed wire index. The scan reads every covered kind
// through this directory's own feeds, outside the lock (each read takes it); the inserts then run
// in one hold. The rebuild fills and corrects the index but never removes an entry.

#include <cstdint>
#include <vector>

#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

std::uint64_t MemoryDirectory::rebuild_signed_wire_index() const {
  std::vector<store::WireIndexEntry> entries = signed_wire_index_scan(*this);
  backend_->with_state([&](MemoryState& state) {
    for (store::WireIndexEntry& entry : entries) {
      state.signed_wire_index.insert_or_assign(
          TextPair(std::move(entry.kind), std::move(entry.content_hash)),
          std::move(entry.record_key));
    }
  });
  return entries.size();
}

}  // namespace fenra::store::memory
