/*
 * Decides whether an attestation may be deleted and whether it has lapsed; the two answers are
 * independent, so a purge needs its own check even for a lapsed row.
 */
#include "fenra/federation/rules/attestation_purge.hpp"

#include <optional>
#include <string>

#include "fenra/federation/rules/attestation_projection_class.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

// Returning normally means that the purge may go ahead; a protected class throws with its reason.
void check_attestation_purgeable(const records::Attestation& row) {
  const std::optional<ProjectionClass> found = attestation_projection_class(row);
  if (!found) return;
  throw records::FederationError::invalid_argument(
      "refusing to purge attestation " + row.attestation_id + ": " +
      std::string(projection_class_reason(*found)) +
      " (FENRAPersist#650). Deleting it would re-admit exactly what the reset excludes, and this "
      "substrate cannot refill it \u2014 the dedicated revocation plane has no replication cursor "
      "at all");
}

// These four types do not lapse even if they carry an expiry. For other rows the comparison is
// strict, so a row expiring exactly at `now` is still live, and one without an expiry does not
// lapse.
bool attestation_expired_at(const records::Attestation& row, base::Instant now) {
  const std::string& type = row.attestation_type;
  if (type == "supersedes" || type == "withdraws" || type == "recants" || type == "delegates_to") {
    return false;
  }
  return row.expires_at && *row.expires_at < now;
}

}  // namespace fenra::federation::rules
