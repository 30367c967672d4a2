// MemoryDirectory: the re-bake door of the genesis delegation rows. The row goes only while it
// still has the classified row hash, and only under a baked genesis id (or one the presented,
// quorum-verified bundle names); its subject index entries go with it, under the one lock.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "directory/attestation_citations.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

bool MemoryDirectory::purge_genesis_delegation_row_v31(
    std::string_view attestation_id, std::string_view persist_row_hash,
    const std::optional<records::GenesisBundle>& authority) const {
  federation::genesis::require_baked_attestation(attestation_id, authority);
  return backend_->with_state([&](MemoryState& state) {
    const auto row = std::find_if(
        state.attestations.begin(), state.attestations.end(),
        [&](const records::Attestation& each) { return each.attestation_id == attestation_id; });
    if (row == state.attestations.end() || row->persist_row_hash != persist_row_hash) return false;
    drop_attestation_citations(state, *row);
    state.attestations.erase(row);
    for (auto& [subject, ids] : state.attestation_subjects) {
      ids.erase(std::remove(ids.begin(), ids.end(), attestation_id), ids.end());
    }
    return true;
  });
}

}  // namespace fenra::store::memory
