/*
 * Replaces a stored attestation with a row resealed from the stored and the offered one, returning
 * false when the id is not stored or the write hook declines.
 */
#include "fenra/store/common/attestation_reseal.hpp"

#include <optional>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/attestation_reseal.hpp"

namespace fenra::store {

bool reseal_attestation(const federation::FederationDirectory& directory,
                        const records::Attestation& offered, base::Instant now,
                        const AttestationResealHooks& hooks) {
  const std::optional<records::Attestation> stored =
      directory.get_attestation(offered.attestation_id);
  if (!stored) return false;
  const records::Attestation resealed =
      federation::rules::resealed_attestation_row(directory, *stored, offered, now);
  if (!hooks.write_resealed(resealed)) return false;
  // Runs after the write, so a declined write leaves the index alone; other tiers skip it.
  if (resealed.tier == "federation") hooks.refresh_wire_index(resealed.attestation_id);
  return true;
}

}  // namespace fenra::store
