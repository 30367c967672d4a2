#pragma once

// The attestation columns of kAttestationColumns (rows.hpp) on the attestation table aliased
// `fa`, under the same names, for the reads that join it with another table; the same row
// decoder reads them.

#include <string_view>

namespace fenra::store::postgres {

inline constexpr std::string_view kPrefixedAttestationColumns =
    "fa.attestation_id::text AS attestation_id, fa.attesting_key_id, fa.attested_key_id, "
    "fa.attestation_type, fa.weight::float8 AS weight, fa.asserted_at, fa.expires_at, "
    "fa.attestation_envelope, fa.original_content_hash, fa.scrub_signature_classical, "
    "fa.scrub_signature_pqc, fa.scrub_key_id, fa.scrub_timestamp, fa.pqc_completed_at, "
    "fa.persist_row_hash, fa.subject_key_ids, fa.withdraws_admission_rule::int4 AS "
    "withdraws_admission_rule, fa.cohort_scope, fa.tier, fa.promoted_at, fa.additional_scrubs";

}  // namespace fenra::store::postgres
