/*
 * Decides whether an offered key record, signed by another key, may replace the stored self-signed
 * row with the same key id. plan_scrub_upgrade checks the offer by itself first, hashes it, and
 * only then compares it with the directory's row. In the returned plan, a filled stored member is
 * the row to be replaced, and an empty one means that the same record is already in place.
 * refuse_scrub_upgrade_race throws the conflict for a row that changed in the meantime.
 */
#include "fenra/federation/rules/scrub_upgrade.hpp"

#include <string>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/records/key_custody.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::rules {

namespace {

using records::FederationError;

bool self_signed(const records::KeyRecord& record) { return record.scrub_key_id == record.key_id; }

}  // namespace

ScrubUpgradePlan plan_scrub_upgrade(const FederationDirectory& directory,
                                    const records::KeyRecord& offered) {
  ScrubUpgradePlan plan{offered, std::nullopt};
  // An alias into the plan, so the merged roles and the new row hash end up in the record that is
  // returned.
  records::KeyRecord& record = plan.record;
  records::merge_envelope_roles(record);
  if (self_signed(record)) {
    throw FederationError::invalid_argument(
        "adopt_scrub_upgrade requires a granting-authority record (scrub_key_id != key_id)");
  }
  records::decode_ed25519_pubkey(record);
  records::check_identity_type_roles(record);
  if (record.algorithm != "hybrid") {
    throw FederationError::invalid_argument(
        "adopt_scrub_upgrade algorithm must be 'hybrid' (got '" + record.algorithm + "')");
  }
  fenra::federation::accord::check_holder_custody(record);
  admission::run_role_admissions(directory, record, accord::accord_holder_bootstrap_anchor());
  // Computed after the roles are merged, because the comparison with the stored hash below must
  // cover the record in its final form.
  record.persist_row_hash = codecs::key_record_row_hash(record);

  std::optional<records::KeyRecord> stored = directory.lookup_public_key(record.key_id);
  if (!stored) {
    throw FederationError::invalid_argument("adopt_scrub_upgrade: no existing row for " +
                                            record.key_id + " \u2014 use register_federation_key");
  }
  records::check_node_identity_kept(*stored, record);
  // Only the Ed25519 key is the identity; the ML-DSA-65 key of the record completes or replaces
  // the stored one.
  if (stored->pubkey_ed25519_base64 != record.pubkey_ed25519_base64) {
    throw FederationError::conflict("adopt_scrub_upgrade " + record.key_id +
                                    ": pubkey change refused (different identity)");
  }
  // A stored row that another key has signed is never replaced. Offering the identical record
  // again succeeds with plan.stored left empty, which makes a retry harmless; a different hash is
  // a conflict.
  if (!self_signed(*stored)) {
    if (stored->persist_row_hash == record.persist_row_hash) return plan;
    throw FederationError::conflict(
        "adopt_scrub_upgrade " + record.key_id +
        ": already anchored to a different record (downgrade/replace refused)");
  }
  plan.stored = std::move(stored);
  return plan;
}

void refuse_scrub_upgrade_race(const records::KeyRecord& record) {
  throw FederationError::conflict("adopt_scrub_upgrade " + record.key_id +
                                  ": row changed concurrently");
}

}  // namespace fenra::federation::rules
