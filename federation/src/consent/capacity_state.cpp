/*
 * Folds the attestations listed for a key into its capacity state in one domain, judged at a
 * single instant taken before the rows are read.
 */
#include "fenra/federation/consent/capacity_state.hpp"

#include <vector>

namespace fenra::federation::consent {

records::CapacityState capacity_state(const FederationDirectory& directory, std::string_view key_id,
                                      std::string_view domain) {
  const base::Instant now = base::Instant::now();
  const std::vector<records::Attestation> rows = directory.list_attestations_for(key_id);
  return records::fold_capacity_state(rows, domain, now);
}

}  // namespace fenra::federation::consent
