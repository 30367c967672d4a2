// The admission checks of a key record before it is stored.

#include "directory/key_admission.hpp"

#include <span>
#include <string>

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/content_hash_hex.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/records/key_custody.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "fenra/federation/rules/consent_role.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

}  // namespace

// Turns an incoming key record into the form that is stored, changing it in place, and returns the
// digest bytes of its content hash for the caller to bind. The envelope's roles are merged before
// the identity-type and role-admission checks, so those judge the merged record. The row hash
// comes after the last step that can change the record. A refusal can leave the caller's record
// partly rewritten, which is why insert_key_record passes a copy of its own.
std::vector<std::uint8_t> admit_key_record(const federation::FederationDirectory& directory,
                                           records::KeyRecord& record) {
  records::ensure_storage_stable_envelope(record.registration_envelope);
  records::merge_envelope_roles(record);
  records::decode_ed25519_pubkey(record);
  records::check_identity_type_roles(record);
  fenra::federation::accord::check_holder_custody(record);
  // The validator hands back the refusal as text instead of throwing, so it becomes an invalid
  // argument here.
  if (auto refusal = federation::rules::validate_consent_role(record.consent_role)) {
    throw FederationError::invalid_argument(*refusal);
  }
  federation::admission::run_role_admissions(directory, record,
                                             federation::accord::accord_holder_bootstrap_anchor());
  // The stored hash is always the one computed here, never the one that arrived.
  record.persist_row_hash = codecs::key_record_row_hash(record);
  // Decoded before the algorithm test, so a record that fails both is refused for its hash.
  std::vector<std::uint8_t> digest = decode_original_content_hash(record.original_content_hash);
  if (record.algorithm != "hybrid") {
    throw FederationError::invalid_argument("algorithm must be 'hybrid' (got '" + record.algorithm +
                                            "')");
  }
  return digest;
}

}  // namespace fenra::store::postgres
