/*
 * Runs the timestamp, envelope-binding and canonical-form checks in that order and returns the
 * first failure as text, or nullopt when the row passes all three.
 */
#include "fenra/federation/admission/v31_shape.hpp"

#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::admission {

std::optional<std::string> v31_shape_problem(const records::Attestation& row, base::Instant now) {
  try {
    check_attestation_timestamps(row, now, kAssertedAtTolerance);
    rules::check_attestation_binds_envelope(row);
    base::json::Value stable = row.attestation_envelope;
    records::ensure_storage_stable_envelope(stable);
    // The call above may rewrite its argument, so it gets a copy; equal compact texts mean the row
    // already held the stable form.
    if (base::json::write_compact(stable) != base::json::write_compact(row.attestation_envelope)) {
      return "attestation " + row.attestation_id +
             ": attestation_envelope is not held in its canonical (RFC 8785) form";
    }
  } catch (const records::FederationError& error) {
    // Only FederationError becomes text; other exceptions reach the caller.
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace fenra::federation::admission
