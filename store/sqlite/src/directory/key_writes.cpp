// SqliteDirectory: the writes of new and upgraded key records into federation_keys, each behind
// the admission checks of a key record.
//
// Reads (the conflict check, the stored row of an upgrade, the serve position) run on a borrowed
// reader; the insert and the rewrite run on the writer under its mutex. Nothing holds the table
// between the read and the write: a row written in between makes the insert fail on the primary
// key, or the rewrite's WHERE clause match nothing, and the operation reports that rather than
// overwriting.

#include "fenra/store/sqlite/sql/key_writes.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/adopt_scrub_outcome.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/records/key_custody.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "fenra/federation/rules/key_apply_plan.hpp"
#include "fenra/federation/rules/scrub_upgrade.hpp"
#include "fenra/store/common/key_apply.hpp"
#include "fenra/store/common/content_hash_hex.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/key_insert.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

}  // namespace

void SqliteDirectory::put_public_key(const records::SignedKeyRecord& record) const {
  insert_key_record(record.record, NodeExclusivity::kChecked);
}

void SqliteDirectory::insert_key_record(records::KeyRecord record,
                                        NodeExclusivity node_exclusivity) const {
  // 1-2: the envelope as it will be stored, then its roles merged into the record.
  records::ensure_storage_stable_envelope(record.registration_envelope);
  records::merge_envelope_roles(record);
  // 3-7: the record rules, then the role admissions.
  records::decode_ed25519_pubkey(record);
  if (node_exclusivity == NodeExclusivity::kChecked) records::check_identity_type_roles(record);
  fenra::federation::accord::check_holder_custody(record);
  if (auto refusal = federation::rules::validate_consent_role(record.consent_role)) {
    throw FederationError::invalid_argument(*refusal);
  }
  federation::admission::run_role_admissions(*this, record,
                                             federation::accord::accord_holder_bootstrap_anchor());
  // 8: the stored hash is always the one computed here, never the one that arrived.
  record.persist_row_hash = codecs::key_record_row_hash(record);
  // 9-10.
  (void)decode_original_content_hash(record.original_content_hash);
  if (record.algorithm != "hybrid") {
    throw FederationError::invalid_argument("algorithm must be 'hybrid' (got '" + record.algorithm +
                                            "')");
  }
  // 11 and 13: serializing the envelope, the evidence, the roles and the co-signatures to JSON
  // text cannot fail with the compact writer, so those steps have no refusal of their own.
  const KeyRecordColumns columns = encode_key_record_columns(record);
  const std::string scrubs = additional_scrubs_text(record.additional_scrubs);

  // 12: an identical re-put is idempotent; anything else under the key id is a conflict.
  const std::optional<std::string> stored_hash = backend_->read_operation(
      "conflict check: ",
      [&](Connection& reader) { return select_key_row_hash(reader, record.key_id); });
  if (stored_hash) {
    if (*stored_hash == record.persist_row_hash) return;
    throw FederationError::conflict("key_id " + record.key_id +
                                    " already exists with different content");
  }

  // 14-15. A row stored by another writer since the conflict check fails the insert on the
  // primary key and is reported as the backend error, not as an idempotent success.
  const base::Instant admitted_at = next_key_serve_position(*backend_);
  backend_->write_operation("insert federation_keys: ", [&](Connection& writer) {
    sqlite::insert_key_record(writer, record.key_id, record.pubkey_ed25519_base64, columns,
                              record.consent_role.value_or("unregistered"), scrubs, admitted_at);
  });

  // 16: best effort, after the durable insert; a failure is logged there.
  upsert_key_wire_index(*backend_, point_wire_content_hash_source(*backend_, *this), record.key_id);
}

records::AdoptScrubOutcome SqliteDirectory::adopt_scrub_upgrade(
    const records::KeyRecord& offered) const {
  const federation::rules::ScrubUpgradePlan plan =
      federation::rules::plan_scrub_upgrade(*this, offered);
  if (!plan.stored) return records::AdoptScrubOutcome::AlreadyAdopted;
  const records::KeyRecord& record = plan.record;
  const KeyRecordColumns columns = encode_key_record_columns(record);
  const std::optional<base::Instant> mutated_at = backend_->write_operation(
      "adopt_scrub_upgrade " + record.key_id + ": ", [&](Connection& writer) {
        return update_adopted_key_record(writer, record.key_id, record.pubkey_ed25519_base64,
                                         columns);
      });
  if (!mutated_at) federation::rules::refuse_scrub_upgrade_race(record);
  upsert_key_wire_index(*backend_, point_wire_content_hash_source(*backend_, *this), record.key_id);
  return records::AdoptScrubOutcome::Upgraded;
}

void SqliteDirectory::adopt_genesis_reanchor(const records::KeyRecord& offered,
                                             const records::GenesisBundle& bundle) const {
  const records::KeyRecord record = federation::genesis::admit_genesis_reanchor(*this, offered, bundle);
  const KeyRecordColumns columns = encode_key_record_columns(record);
  const std::string scrubs = additional_scrubs_text(record.additional_scrubs);
  const std::int64_t changed = backend_->write_operation(
      "reanchor " + record.key_id + ": ", [&](Connection& writer) {
        return update_reanchored_key_record(writer, record.key_id, record.pubkey_ed25519_base64,
                                            columns, scrubs);
      });
  if (changed != 1) {
    federation::genesis::refuse_reanchor_row_count(record.key_id, static_cast<std::uint64_t>(changed));
  }
  upsert_key_wire_index(*backend_, point_wire_content_hash_source(*backend_, *this), record.key_id);
}

bool SqliteDirectory::supersede_canonical_record(const records::KeyRecord& offered) const {
  const federation::rules::CanonicalSupersedePlan plan =
      federation::rules::plan_canonical_supersede(*this, offered);
  if (!plan.stored) return false;
  const records::KeyRecord& record = plan.record;
  const KeyRecordColumns columns = encode_key_record_columns(record);
  const std::optional<base::Instant> mutated_at = backend_->write_operation(
      "supersede_canonical_record " + record.key_id + ": ", [&](Connection& writer) {
        return update_superseded_key_record(writer, record.key_id, record.pubkey_ed25519_base64,
                                            columns, plan.stored->persist_row_hash);
      });
  if (!mutated_at) federation::rules::refuse_row_race("supersede_canonical_record", record.key_id);
  upsert_key_wire_index(*backend_, point_wire_content_hash_source(*backend_, *this), record.key_id);
  return true;
}

std::variant<records::Rebound, records::Unchanged> SqliteDirectory::store_rebound_key_record(
    const records::KeyRecord& offered) const {
  const federation::rules::RebindPlan plan = federation::rules::plan_rebind(*this, offered);
  if (!plan.stored) return records::Unchanged{};
  const records::KeyRecord& rebound = plan.rebound;
  const KeyRecordColumns columns = encode_key_record_columns(rebound);
  const bool written = backend_->write_operation(
      "store_rebound_key_record " + rebound.key_id + ": ", [&](Connection& writer) {
        return store_rebound_key_row(writer, rebound.key_id, plan.stored->pubkey_ed25519_base64,
                                     plan.stored->persist_row_hash, columns);
      });
  if (!written) federation::rules::refuse_row_race("store_rebound_key_record", rebound.key_id);
  upsert_key_wire_index(*backend_, point_wire_content_hash_source(*backend_, *this),
                        rebound.key_id);
  return records::Rebound{};
}

records::ReplicatedKeyOutcome SqliteDirectory::apply_replicated_key_record(
    const records::SignedKeyRecord& offered) const {
  return store::apply_replicated_key_record(
      *this, offered,
      [this](const records::KeyRecord& record) { return supersede_canonical_record(record); });
}

}  // namespace fenra::store::sqlite
