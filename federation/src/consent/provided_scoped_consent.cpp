// The interface's one body of the consent reads: one read of the attestations about the target,
// then the consent fold (with no scope for the unscoped stance; with the scope and its retain
// bound for the scoped one). resolve_scoped_consent is the stance
// alone of resolve_scoped_stance; resolve_scoped_stance_with folds rows the caller already read
// about the target; resolve_unscoped_consent folds every consent row of the subject, whatever
// scope it lists, with no bound. Keeps no state and takes no lock.

#include <vector>

#include "fenra/federation/consent/scoped_consent.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation {

records::ConsentStance FederationDirectory::resolve_unscoped_consent(
    std::string_view target_key_id, std::string_view subject_key_id,
    const base::Instant& now) const {
  const std::vector<records::Attestation> rows = list_attestations_for(target_key_id);
  return consent::fold_scoped_consent(rows, subject_key_id, now, std::nullopt, std::nullopt)
      .stance;
}

records::ConsentStance FederationDirectory::resolve_scoped_consent(
    std::string_view target_key_id, std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now) const {
  return resolve_scoped_stance(target_key_id, subject_key_id, scope, qualifier, now).state;
}

records::ScopedStance FederationDirectory::resolve_scoped_stance(
    std::string_view target_key_id, std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now) const {
  const std::vector<records::Attestation> rows = list_attestations_for(target_key_id);
  return consent::stance_with_bound(rows, subject_key_id, now, scope, qualifier);
}

records::ScopedStance FederationDirectory::resolve_scoped_stance_with(
    const std::vector<records::Attestation>& attestations, std::string_view /*target_key_id*/,
    std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now) const {
  return consent::stance_with_bound(attestations, subject_key_id, now, scope, qualifier);
}

}  // namespace fenra::federation
