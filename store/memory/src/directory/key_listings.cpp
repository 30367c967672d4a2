// MemoryDirectory: key records listed by their identity type, in key_id byte order as the
// relational stores list them (the key records map keeps no order of its own).

#include <algorithm>
#include <string_view>
#include <vector>

#include "fenra/records/key_record.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

std::vector<records::KeyRecord> MemoryDirectory::list_keys_by_identity_type(
    std::string_view identity_type) const {
  return backend_->with_state([&](const MemoryState& state) {
    std::vector<records::KeyRecord> out;
    for (const auto& [key_id, record] : state.key_records) {
      if (record.identity_type == identity_type) out.push_back(record);
    }
    std::sort(out.begin(), out.end(),
              [](const records::KeyRecord& a, const records::KeyRecord& b) {
                return a.key_id < b.key_id;
              });
    return out;
  });
}

}  // namespace fenra::store::memory
