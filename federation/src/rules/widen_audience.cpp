// Widening a row already in the mesh: one body for every directory. The prior row stays
// untouched; the signed `supersedes` handed in is checked against it, the caller's description
// is checked against both rows, and the widening is stored as a row this node authored (so it
// passes the admission and write-scope gates of every put). It signs and builds nothing itself.
//
// Nothing is written before the put; no lock is held across the steps, so the read-back reports
// what the store holds after the put.

#include <optional>
#include <string>

#include "crossing/contextual_integrity_check.hpp"
#include "crossing/crossing_description.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/widening_check.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::federation {

records::MeshCrossingOutcome FederationDirectory::widen_audience(
    std::string_view prior_attestation_id, const records::ContextualIntegrity& contextual_integrity,
    const records::SignedAttestation& widening) const {
  const std::optional<records::Attestation> prior = get_attestation(prior_attestation_id);
  if (!prior) {
    throw records::FederationError::invalid_argument(
        "widen_audience: prior row " + std::string(prior_attestation_id) + " does not exist");
  }
  const records::Attestation& row = widening.attestation;
  rules::check_widening(*prior, row);

  // Grant expiry is judged at the time of the call, not at the claim's instant.
  const base::Instant crossing_instant = base::Instant::now();
  crossing::check_contextual_integrity(*this, row, *prior, contextual_integrity,
                                       std::string_view(row.cohort_scope), crossing_instant);

  const records::Attestation kept = row;
  (void)put_attestation_authored(widening);
  if (!get_attestation(kept.attestation_id)) {
    return records::mesh_crossing_outcome::AlreadyWidened{prior->attestation_id};
  }
  return crossing::mesh_crossing_of(kept, records::crossing_custody::ActorSigned{},
                                    crossing_instant);
}

}  // namespace fenra::federation
