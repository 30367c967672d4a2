#pragma once

// The typed columns of an attestation bound to its signed envelope. The signatures cover only
// `attestation_envelope`, yet indexes, folds and authority decisions read the typed columns; so
// the envelope carries a mirror of seven columns under its member `row`, and a row whose columns
// differ from that signed mirror is refused, never corrected. A re-seal of a stored row gives it
// a new seal and nothing else: its meaning and placement columns stay as stored.
//
// Refusals are records::FederationError, invalid argument unless said. Pure; any thread; the
// rows are the caller's.

#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/envelope_core.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

// Throws when the envelope has no `row` object, the mirror is malformed (members exactly
// attestation_id, attesting_key_id, attestation_type, attested_key_id, subject_key_ids,
// cohort_scope, weight), the typed weight is not finite, the signed weight is not a finite
// number, or a column differs (first of attestation_id, attesting_key_id, attestation_type,
// subject_key_ids, attested_key_id, cohort_scope, then weight).
void check_attestation_binds_envelope(const records::Attestation& row);

// The mirror of the row's seven typed columns; a weight as its shortest decimal text. Throws for
// a weight that is NaN or infinite.
records::RowMirror typed_row_mirror(const records::Attestation& row);

// Cuts asserted_at (and expires_at) to whole milliseconds in the row and signs them into the
// envelope as RFC 3339 text with three fraction digits, removing a signed `expires_at` the row
// no longer has. Throws for an envelope that is not an object.
void stamp_signed_instants(records::Attestation& row);

// Writes typed_row_mirror(row) into the envelope under `row`, replacing a stale one. Throws for
// an envelope that is not an object, or the mirror's refusal.
void stamp_row_mirror(records::Attestation& row);

// The binding step of a local write. `verify_only`: the row comes signed, so only
// check_attestation_binds_envelope runs and the envelope is untouched. Otherwise the node is
// about to sign it: the signed instants and the mirror are stamped in, after which the row binds.
void bind_attestation_row(records::Attestation& row, bool verify_only);

// The refusal of a re-seal whose `column` differs from the stored row; both values are already
// in their quoted debug form. Names the stored row's attestation_id.
records::FederationError reseal_divergence(const records::Attestation& stored,
                                           std::string_view column,
                                           std::string_view resealed_value,
                                           std::string_view stored_value);

// The meaning and placement columns of a re-seal must be unchanged: attestation_id,
// attesting_key_id, attested_key_id, attestation_type, subject_key_ids, cohort_scope, tier,
// weight, the first difference refused by reseal_divergence.
void check_reseal_meaning(const records::Attestation& stored, const records::Attestation& resealed);

// A re-seal of `stored` as `resealed` at `now`: check_reseal_meaning, then the signed instants
// (300 s of future skew), the binding, and an envelope canonical at rest. Changes nothing.
void check_attestation_reseal(const records::Attestation& stored,
                              const records::Attestation& resealed, base::Instant now);

// Genesis's check of a seed's attestation row: the signed instants (the row's own asserted_at
// standing for now), the binding, the envelope canonical at rest. Answers the first failure's
// full text, or empty when the row passes.
std::string check_seed_attestation_row(const records::Attestation& row);

// A federation-tier row of the genesis ceremony, weight 1.0, cohort and tier `federation`,
// asserted, scrubbed and completed at `at`, with the signed instants and the mirror stamped into
// `envelope`. Throws "row {id}: stamp: {error}" or "row {id}: mirror: {error}".
records::Attestation ceremony_attestation_row(std::string attesting_key_id,
                                              std::string attestation_id,
                                              std::string attested_key_id,
                                              std::string attestation_type,
                                              base::json::Value envelope, base::Instant at);

}  // namespace fenra::federation::rules
