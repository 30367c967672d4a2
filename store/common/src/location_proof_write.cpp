/*
 * Screens an offered location proof before it is written and derives its record key: a proof
 * already held yields nullopt, so there is nothing to write, and any other goes through admission,
 * whose result is returned.
 */
#include "fenra/store/common/location_proof_write.hpp"

#include "fenra/federation/admission/location_proof_admission.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store {

std::optional<records::LocationProof> admit_offered_location_proof(
    const federation::FederationDirectory& directory, const records::SignedLocationProof& offered,
    base::Instant now) {
  namespace policy = federation::replication_policy;
  if (policy::held_already(directory, policy::EnvelopeKind::LocationProof, offered)) {
    return std::nullopt;
  }
  return federation::admission::admit_signed_location_proof(directory, offered, now);
}

std::string location_proof_key_instant(base::Instant instant) {
  // Drops the digits below the microsecond: 123456789 nanoseconds become 123456000, so two proofs
  // of one subject within the same microsecond get the same key.
  instant.nanos -= instant.nanos % 1000;
  return stored_instant_text(instant);
}

std::string location_proof_record_key(const records::LocationProof& proof) {
  const std::string instant = location_proof_key_instant(proof.asserted_at);
  return wire_record_key({{"subject_key_id", proof.subject_key_id}, {"asserted_at", instant}});
}

}  // namespace fenra::store
