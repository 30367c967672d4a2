#include "fenra/federation/rules/local_attestation_row.hpp"

#include <string>
#include <utility>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/uuid.hpp"

namespace fenra::federation::rules {

records::Attestation build_local_row(const records::LocalAttestationInput& input,
                                     base::json::Value envelope, base::Instant now) {
  records::Attestation row;
  row.asserted_at = records::check_local_envelope_asserted_at(envelope, now);
  row.attestation_id = input.attestation_id.value_or(crypto::random_uuid_v4());
  row.attesting_key_id = input.attesting_key_id;
  row.attested_key_id = input.attested_key_id.value_or(input.attesting_key_id);
  row.attestation_type = input.attestation_type;
  row.weight = input.weight;
  row.expires_at = input.expires_at;
  row.attestation_envelope = std::move(envelope);
  row.scrub_key_id = input.attesting_key_id;
  row.scrub_timestamp = row.asserted_at;
  row.subject_key_ids = input.subject_key_ids;
  row.cohort_scope = input.cohort_scope;
  row.tier = "local";
  row.persist_row_hash = codecs::attestation_row_hash(row);
  return row;
}

}  // namespace fenra::federation::rules
