// MemoryDirectory: the consent revocation listing, copied under the backend lock in arrival
// order and then kept and ordered by the shared rule.

#include "fenra/federation/rules/consent_revocations.hpp"

#include <vector>

#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

std::vector<records::Attestation> MemoryDirectory::list_consent_revocations(
    const std::optional<base::Instant>& since) const {
  std::vector<records::Attestation> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept;
    for (const records::Attestation& row : state.attestations) {
      if (federation::rules::is_consent_revocation(row)) kept.push_back(row);
    }
    return kept;
  });
  federation::rules::keep_consent_revocations(rows, since);
  return rows;
}

}  // namespace fenra::store::memory
