// MemoryDirectory: attestation expiry and the general purge. Each operation makes all its
// changes in one hold of the backend lock, so no reader sees an attestation half purged; the
// record key is built before the lock. The general purge classifies and removes under that one
// hold, so the row it classifies is the row it removes.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/attestation_citations.hpp"
#include "fenra/federation/rules/attestation_purge.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "directory/renditions.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

std::vector<std::string> MemoryDirectory::list_expired_attestation_ids(
    const base::Instant& now, std::uint32_t limit, std::uint32_t offset) const {
  std::vector<std::pair<base::Instant, std::string>> expired =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<std::pair<base::Instant, std::string>> out;
        for (const records::Attestation& row : state.attestations) {
          if (federation::rules::attestation_expired_at(row, now)) {
            out.emplace_back(*row.expires_at, row.attestation_id);
          }
        }
        return out;
      });
  std::sort(expired.begin(), expired.end());
  std::vector<std::string> ids;
  for (std::size_t i = offset; i < expired.size() && ids.size() < limit; ++i) {
    ids.push_back(std::move(expired[i].second));
  }
  return ids;
}

void MemoryDirectory::purge_attestation_projections(std::string_view attestation_id) const {
  const std::string record_key = store::wire_record_key({{"attestation_id", attestation_id}});
  backend_->with_state([&](MemoryState& state) {
    std::erase_if(state.consent_peers, [&](const ConsentPeerEntry& entry) {
      return entry.source_attestation_id == attestation_id;
    });
    drop_renditions_of(state, attestation_id);
    std::erase_if(state.signed_wire_index, [&](const auto& entry) {
      return entry.first.first == "Attestation" && entry.second == record_key;
    });
  });
}

bool MemoryDirectory::purge_attestation_v31(std::string_view attestation_id) const {
  return backend_->with_state([&](MemoryState& state) {
    const auto row = std::find_if(
        state.attestations.begin(), state.attestations.end(),
        [&](const records::Attestation& each) { return each.attestation_id == attestation_id; });
    if (row == state.attestations.end()) return false;
    federation::rules::check_attestation_purgeable(*row);
    drop_attestation_citations(state, *row);
    std::erase_if(state.attestations, [&](const records::Attestation& each) {
      return each.attestation_id == attestation_id;
    });
    for (auto subject = state.attestation_subjects.begin();
         subject != state.attestation_subjects.end();) {
      std::erase(subject->second, attestation_id);
      subject = subject->second.empty() ? state.attestation_subjects.erase(subject)
                                        : std::next(subject);
    }
    return true;
  });
}

}  // namespace fenra::store::memory
