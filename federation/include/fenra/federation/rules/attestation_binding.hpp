#pragma once

// The typed columns of an attestation bound to its signed envelope. The signatures cover only
// `attestation_envelope`, yet indexes, folds and authority decisions read the typed columns; so
// the envelope carries a mirror of seven columns under its member `row`, and a row whose columns
// differ from that signed mirror is refused, never corrected.
//
// Pure; any thread.

#include "fenra/records/attestation.hpp"

namespace fenra::federation::rules {

// Throws FederationError (invalid argument) when the envelope has no `row` object, the mirror is
// malformed (members exactly attestation_id, attesting_key_id, attestation_type,
// attested_key_id, subject_key_ids, cohort_scope, weight), its weight is not a finite number, or
// a column differs (first of attestation_id, attesting_key_id, attestation_type,
// subject_key_ids, attested_key_id, cohort_scope, then weight).
void check_attestation_binds_envelope(const records::Attestation& row);

}  // namespace fenra::federation::rules
