/*
 * Decides whether a bundled key record may replace the row already stored under its key id, and
 * prepares the record to be stored. The bundle's quorum and the record's presence in it are
 * checked first, then the record itself, then its relation to the held row. Nothing is written
 * here: the caller gets the record back and does the update.
 */
#include <algorithm>
#include <string>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/records/key_custody.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::genesis {

using records::FederationError;

records::KeyRecord admit_genesis_reanchor(const FederationDirectory& directory,
                                          const records::KeyRecord& offered,
                                          const records::GenesisBundle& bundle) {
  // The bundle is the authority: it must still verify here, and carry this very record.
  (void)verify_genesis_quorum(directory, bundle);
  // Compares the whole record as offered, before roles are merged into the copy below; comparing
  // the merged copy could miss a record that the bundle does carry.
  auto carries = [&](const std::vector<records::SignedKeyRecord>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const records::SignedKeyRecord& r) { return r.record == offered; });
  };
  if (!carries(bundle.serve_nodes) && !carries(bundle.holders)) {
    throw FederationError::invalid_argument("re-anchor record " + offered.key_id +
                                            " is not carried by the verified bundle");
  }

  // The checks of a key write.
  records::KeyRecord record = offered;
  records::ensure_storage_stable_envelope(record.registration_envelope);
  // Changes the local copy, so the role checks after it see the merged roles. Keep it ahead of
  // them.
  records::merge_envelope_roles(record);
  records::decode_ed25519_pubkey(record);
  records::check_identity_type_roles(record);
  if (record.algorithm != "hybrid") {
    throw FederationError::invalid_argument("algorithm must be 'hybrid' (got '" + record.algorithm +
                                            "')");
  }
  fenra::federation::accord::check_holder_custody(record);
  admission::run_role_admissions(directory, record, accord::accord_holder_bootstrap_anchor());
  // Computed after the roles are merged, so that the hash covers the record in the form that is
  // returned.
  record.persist_row_hash = codecs::key_record_row_hash(record);

  // A record, never an identity, and never backwards.
  const std::optional<records::KeyRecord> held = directory.lookup_public_key(record.key_id);
  // A re-anchor needs an existing row, since both rules below compare with it. A missing row is an
  // invalid argument, while a changed key or an older date is a conflict.
  if (!held) {
    throw FederationError::invalid_argument("re-anchor target " + record.key_id +
                                            " has no existing row");
  }
  if (held->pubkey_ed25519_base64 != record.pubkey_ed25519_base64) {
    throw FederationError::conflict("re-anchor " + record.key_id + ": pubkey change refused");
  }
  // An equal valid_from is refused too, so the stored date only moves forward.
  if (!(record.valid_from > held->valid_from)) {
    throw FederationError::conflict("re-anchor " + record.key_id +
                                    ": valid_from not newer than anchored \u2014 rollback refused");
  }
  return record;
}

// Throws on each call; the caller must first have seen that the number of changed rows was not 1.
// With 0 the text ends "expected 1 row updated, got 0".
void refuse_reanchor_row_count(std::string_view key_id, std::uint64_t changed) {
  throw FederationError::backend("reanchor " + std::string(key_id) +
                                 ": expected 1 row updated, got " + std::to_string(changed));
}

}  // namespace fenra::federation::genesis
