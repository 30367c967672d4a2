// The interface's one body of resolve_scoped_consent: one read of the attestations about the
// target, then the scoped fold with its retain bound. Keeps no state and takes no lock.

#include <vector>

#include "fenra/federation/consent/scoped_consent.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation {

records::ConsentStance FederationDirectory::resolve_scoped_consent(
    std::string_view target_key_id, std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now) const {
  const std::vector<records::Attestation> rows = list_attestations_for(target_key_id);
  return consent::stance_with_bound(rows, subject_key_id, now, scope, qualifier).state;
}

}  // namespace fenra::federation
