// MemoryDirectory: the freshness floor. The admission and the clock check run before the backend
// lock; the comparison with the stored floor and the write are one hold of it, so two racing
// claims for one target leave the fresher.

#include <optional>
#include <string>

#include "fenra/store/common/touch_claim_write.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

bool MemoryDirectory::put_touch_claim(const records::SignedTouchClaim& claim) const {
  (void)admit_touch_claim_write(*this, claim);
  return backend_->with_state([&](MemoryState& state) {
    TextPair key{claim.target_key_id, claim.target_kind};
    const auto stored = state.freshness_floors.find(key);
    const base::Instant* floor =
        stored == state.freshness_floors.end() ? nullptr : &stored->second.fresh_as_of;
    if (!floor_advances(floor, claim.fresh_as_of)) return true;
    state.freshness_floors.insert_or_assign(std::move(key), claim);
    return false;
  });
}

std::optional<records::SignedTouchClaim> MemoryDirectory::lookup_freshness_floor(
    std::string_view target_key_id, std::string_view target_kind) const {
  return backend_->with_state(
      [&](const MemoryState& state) -> std::optional<records::SignedTouchClaim> {
        const auto stored = state.freshness_floors.find(
            TextPair{std::string(target_key_id), std::string(target_kind)});
        if (stored == state.freshness_floors.end()) return std::nullopt;
        return stored->second;
      });
}

}  // namespace fenra::store::memory
