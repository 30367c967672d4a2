// MemoryDirectory: the attestation pages by id that sweeps walk (the local tier for mesh entry,
// every row for a format migration). One hold of the lock copies the rows after the cursor; they
// are sorted by id in byte order (stable, so equal ids keep arrival order) and cut to the limit.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

namespace {

template <class Keep>
std::vector<records::Attestation> page_by_id(const MemoryBackend& backend,
                                             std::optional<std::string_view> after,
                                             std::uint32_t limit, const Keep& keep) {
  std::vector<records::Attestation> rows = backend.with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> out;
    for (const records::Attestation& row : state.attestations) {
      if (after && !(std::string_view(row.attestation_id) > *after)) continue;
      if (keep(row)) out.push_back(row);
    }
    return out;
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.attestation_id < b.attestation_id;
  });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

}  // namespace

std::vector<records::Attestation> MemoryDirectory::list_local_tier_attestations(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return page_by_id(*backend_, after, limit,
                    [](const records::Attestation& row) { return row.tier == "local"; });
}

std::vector<records::Attestation> MemoryDirectory::list_attestations_for_migration(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return page_by_id(*backend_, after, limit, [](const records::Attestation&) { return true; });
}

}  // namespace fenra::store::memory
