/*
 * Decides whether one attestation is a live charter delegation to the expected key, by running it
 * through a chain of tests that must all pass.
 */
#include "fenra/federation/trust_root/charter_delegation.hpp"

#include "fenra/federation/trust_root/trust_labels.hpp"

namespace fenra::federation::trust_root {

bool is_charter_delegation(std::string_view expected_key_id, const base::Instant& now,
                           const std::set<std::string>& set_aside,
                           const records::Attestation& attestation,
                           const std::set<std::string>& withdrawn) {
  if (attestation.attestation_type != "delegates_to") return false;
  if (attestation.attested_key_id != expected_key_id) return false;
  if (!withdrawn.empty() && withdrawn.contains(attestation.attestation_id)) return false;
  // Expiry is exclusive: a row whose expires_at equals now has already lapsed, and a row without
  // one does not lapse.
  if (attestation.expires_at && !(now < *attestation.expires_at)) return false;
  if (attestation.tier != "federation") return false;
  if (!trust_dimension_matches(attestation.attestation_envelope, kCharterLabel)) return false;
  if (set_aside.contains(attestation.attestation_id)) return false;
  // Both duties are required, so a charter that carries only infra:serve is turned down.
  return scope_set_contains(attestation.attestation_envelope, "infra:serve") &&
         scope_set_contains(attestation.attestation_envelope, "infra:attest");
}

}  // namespace fenra::federation::trust_root
