/*
 * Carries an offered revocation from admission to a row ready for storing.
 * admit_offered_revocation gives back a copy to store, or nothing if the directory already holds
 * the offer; finish_revocation_row then checks that row against the held scrub instant and seals
 * it with its hash.
 */
#include "fenra/store/common/revocation_write.hpp"

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/admission/revocation_admission.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store {

std::optional<records::Revocation> admit_offered_revocation(
    const federation::FederationDirectory& directory, const records::SignedRevocation& offered,
    const federation::AdmissionGate* trust_gate, base::Instant now) {
  namespace policy = federation::replication_policy;
  if (policy::held_already(directory, policy::EnvelopeKind::Revocation, offered)) {
    return std::nullopt;
  }
  // A copy is admitted and returned, as the offer itself is const.
  records::Revocation revocation = offered.revocation;
  federation::admission::admit_revocation(directory, revocation, trust_gate, now);
  return revocation;
}

void finish_revocation_row(records::Revocation& revocation,
                           std::optional<base::Instant> held_scrub) {
  federation::admission::check_revocation_rollback(revocation.revoked_key_sha256_ed25519_raw,
                                                   held_scrub, revocation.scrub_timestamp);
  federation::admission::check_revocation_bound(revocation);
  // The hash comes last, after both checks; a hashed field changed later would no longer agree
  // with it.
  revocation.persist_row_hash = codecs::revocation_row_hash(revocation);
}

std::string revocation_record_key(const records::Revocation& revocation) {
  return wire_record_key(
      {{"revocation_id", revocation.revocation_id},
       {"revoked_key_sha256_ed25519_raw", revocation.revoked_key_sha256_ed25519_raw}});
}

}  // namespace fenra::store
