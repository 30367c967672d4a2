// MemoryDirectory: the registration claims a key's rebinds replaced, oldest first. A key never
// rebound, or unknown, has none.

#include <string_view>
#include <vector>

#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

std::vector<records::KeyRegistrationHistoryRow> MemoryDirectory::list_key_registration_history(
    std::string_view key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    const auto history = state.key_registration_history.find(key_id);
    if (history == state.key_registration_history.end()) {
      return std::vector<records::KeyRegistrationHistoryRow>{};
    }
    return history->second;
  });
}

}  // namespace fenra::store::memory
