// PostgresDirectory: the key-record reads of fenralens.federation_keys and the admission insert.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "directory/key_admission.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/rules/key_apply_plan.hpp"
#include "fenra/federation/rules/scrub_upgrade.hpp"
#include "fenra/records/adopt_scrub_outcome.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/common/key_apply.hpp"
#include "fenra/store/common/content_hash_hex.hpp"
#include "fenra/store/common/scrubs_text.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

// Reads key records and writes them through guarded single-row statements. An insert first passes
// admit_key_record, while the upgrade, supersession, rebind and re-anchor paths first obtain a
// plan or an admitted record and then update the row only if their WHERE guards still match. A
// count of zero changed rows is therefore how a concurrent writer is noticed. Each write takes a
// serve position derived from the greatest one in the table, and after a successful write the
// key's wire index is refreshed, once the client that did the write has been released.
const std::string kLookupKey = std::string("SELECT ") + std::string(kKeyRecordColumns) +
                               " FROM fenralens.federation_keys WHERE key_id = $1";
// Without an ORDER BY the order of the returned keys is whatever PostgreSQL yields, unlike the two
// listings below, which sort by key_id in byte order.
const std::string kKeysForIdentity = std::string("SELECT ") + std::string(kKeyRecordColumns) +
                                     " FROM fenralens.federation_keys WHERE identity_ref = $1";
// Every record column but this node's own two (consent_role, additional_scrubs).
constexpr std::string_view kCanonicalServerCandidates =
    "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, roles, attestation_evidence FROM "
    "fenralens.federation_keys WHERE identity_type LIKE '%canonical%' ORDER BY key_id COLLATE "
    "\"C\"";
const std::string kKeysByIdentityType =
    std::string("SELECT ") + std::string(kKeyRecordColumns) +
    " FROM fenralens.federation_keys WHERE identity_type = $1 ORDER BY key_id COLLATE \"C\"";

// The greatest serve position of a key row: its last rewrite or its admission.
constexpr std::string_view kGreatestKeyPosition =
    "SELECT MAX(GREATEST(admitted_at, mutated_at)) FROM fenralens.federation_keys";

// A taken key_id makes this affect zero rows instead of raising an error, and write_key_row reads
// that count to tell a new row from an existing one. Of the statements here only this one sets
// admitted_at and consent_role; the updates leave both alone and stamp mutated_at.
constexpr std::string_view kInsertKey =
    "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, "
    "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, valid_until, "
    "registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "
    "roles, attestation_evidence, consent_role, additional_scrubs, admitted_at) VALUES ($1, $2, "
    "$3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21) "
    "ON CONFLICT (key_id) DO NOTHING";

// Does not ask whether the row is self-signed or which row hash it holds: the guard is the key id
// with the same Ed25519 key. It also replaces additional_scrubs ($19), which the adoption and
// supersession updates leave untouched, so the serve position moves to $20.
constexpr std::string_view kReanchorUpdate =
    "UPDATE fenralens.federation_keys SET pubkey_ml_dsa_65_base64 = $2, algorithm = $3, "
    "identity_type = $4, identity_ref = $5, valid_from = $6, valid_until = $7, "
    "registration_envelope = $8, original_content_hash = $9, scrub_signature_classical = $10, "
    "scrub_signature_pqc = $11, scrub_key_id = $12, scrub_timestamp = $13, pqc_completed_at = $14, "
    "persist_row_hash = $15, roles = $16, attestation_evidence = $17, additional_scrubs = $19, "
    "mutated_at = $20 WHERE key_id = $1 AND pubkey_ed25519_base64 = $18";

// The adoption's one guarded write: it matches only while the row is still self-signed under the
// same Ed25519 key, so a row anchored since the plan read it is left as it is.
constexpr std::string_view kAdoptUpdate =
    "UPDATE fenralens.federation_keys SET pubkey_ml_dsa_65_base64 = $2, algorithm = $3, "
    "identity_type = $4, identity_ref = $5, valid_from = $6, valid_until = $7, "
    "registration_envelope = $8, original_content_hash = $9, scrub_signature_classical = $10, "
    "scrub_signature_pqc = $11, scrub_key_id = $12, scrub_timestamp = $13, pqc_completed_at = $14, "
    "persist_row_hash = $15, roles = $16, attestation_evidence = $17, mutated_at = $19 "
    "WHERE key_id = $1 AND scrub_key_id = key_id AND pubkey_ed25519_base64 = $18";

// The supersession's guarded write: the same key, still anchored, still the row the checks read.
constexpr std::string_view kSupersedeUpdate =
    "UPDATE fenralens.federation_keys SET pubkey_ml_dsa_65_base64 = $2, algorithm = $3, "
    "identity_type = $4, identity_ref = $5, valid_from = $6, valid_until = $7, "
    "registration_envelope = $8, original_content_hash = $9, scrub_signature_classical = $10, "
    "scrub_signature_pqc = $11, scrub_key_id = $12, scrub_timestamp = $13, pqc_completed_at = $14, "
    "persist_row_hash = $15, roles = $16, attestation_evidence = $17, mutated_at = $20 "
    "WHERE key_id = $1 AND pubkey_ed25519_base64 = $18 AND scrub_key_id <> key_id AND "
    "persist_row_hash = $19";

// Copies the old claim straight from the stored row, so the history holds what was really there
// and not what the caller remembers. The persist_row_hash guard makes it copy nothing if the row
// changed since the plan read it. The casts give the two parameters a type, as they stand in a
// select list.
constexpr std::string_view kRebindHistory =
    "INSERT INTO fenralens.federation_key_registration_history (key_id, registration_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, replaced_at, replaced_by_hash) SELECT key_id, registration_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, $3::timestamptz, $4::text FROM fenralens.federation_keys WHERE key_id = $1 "
    "AND persist_row_hash = $2";
// Must run after kRebindHistory, because it overwrites the columns that statement copies and the
// persist_row_hash it matches on. Identity, validity, roles and scrub_key_id are not rewritten;
// the row has to be self-signed already.
constexpr std::string_view kRebindUpdate =
    "UPDATE fenralens.federation_keys SET registration_envelope = $2, original_content_hash = $3, "
    "scrub_signature_classical = $4, scrub_signature_pqc = $5, scrub_timestamp = $6, "
    "pqc_completed_at = $7, persist_row_hash = $8, mutated_at = $9 WHERE key_id = $1 AND "
    "scrub_key_id = key_id AND pubkey_ed25519_base64 = $10 AND persist_row_hash = $11";

constexpr std::string_view kStoredRowHash =
    "SELECT persist_row_hash FROM fenralens.federation_keys WHERE key_id = $1";

// Shared by the listings that filter on a single text value: `sql` must take exactly one
// parameter, $1. The label names the operation in the query's error reporting.
std::vector<records::KeyRecord> key_listing(const PostgresBackend& backend, std::string_view label,
                                            const std::string& sql, std::string_view argument) {
  PgPool::Client client = take_client(backend);
  const PgResult result = run_labelled(label, [&] { return client->exec(sql, {argument}); });
  return collect_rows(result, decode_key_record_row);
}

}  // namespace

std::optional<records::KeyRecord> PostgresDirectory::lookup_public_key(
    std::string_view key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result =
      run_labelled("lookup federation_keys", [&] { return client->exec(kLookupKey, {key_id}); });
  // An unknown key is an ordinary empty answer, not an error.
  if (result.rows() == 0) return std::nullopt;
  return decode_key_record_row(result, 0);
}

std::vector<records::KeyRecord> PostgresDirectory::lookup_keys_for_identity(
    std::string_view identity_ref) const {
  return key_listing(*backend_, "lookup_keys_for_identity", kKeysForIdentity, identity_ref);
}

std::vector<records::KeyRecord> PostgresDirectory::list_keys_by_identity_type(
    std::string_view identity_type) const {
  return key_listing(*backend_, "list_keys_by_identity_type", kKeysByIdentityType, identity_type);
}

std::vector<records::KeyRecord> PostgresDirectory::list_canonical_servers() const {
  std::vector<records::KeyRecord> candidates;
  {
    // The inner scope returns the client to the pool before the candidates are filtered in memory.
    PgPool::Client client = take_client(*backend_);
    const PgResult result = run_labelled("list_canonical_servers",
                                         [&] { return client->exec(kCanonicalServerCandidates); });
    candidates = collect_rows(result, decode_key_record_row);
  }
  std::vector<records::KeyRecord> servers;
  for (records::KeyRecord& record : candidates) {
    // The LIKE in the query is only a coarse prefilter on a substring: a type such as
    // "noncanonical" would pass it too. Membership in the identity-type set decides which
    // candidates are returned.
    if (records::identity_type_set_has(record.identity_type, "canonical")) {
      servers.push_back(std::move(record));
    }
  }
  return servers;
}

// Returns normally both for a new row and for a repeat of an identical record; a different record
// under the same key_id throws a conflict.
void PostgresDirectory::put_public_key(const records::SignedKeyRecord& record) const {
  insert_key_record(record.record);
}

// Takes the record by value because admit_key_record rewrites it; the caller's copy keeps its
// original roles and hash.
void PostgresDirectory::insert_key_record(records::KeyRecord record) const {
  // Every check first: a refusal takes no client and writes nothing.
  const std::vector<std::uint8_t> content_hash = admit_key_record(*this, record);
  (void)write_key_row(record, content_hash, true);
}

// Does not run admit_key_record, so the caller must pass a record that has already been checked
// and carries its final persist_row_hash, which is stored as given. A key_id that is already
// present returns false without comparing contents.
bool PostgresDirectory::insert_genesis_seed_row(const records::KeyRecord& checked) const {
  return write_key_row(checked, decode_original_content_hash(checked.original_content_hash),
                       false);
}

// Returns true only if this call inserted the row. With `taken_id_conflicts` set, an existing row
// under the key_id is compared by row hash and a difference throws; without it, any existing row
// simply gives false.
bool PostgresDirectory::write_key_row(const records::KeyRecord& record,
                                      const std::vector<std::uint8_t>& content_hash,
                                      bool taken_id_conflicts) const {
  // The JSON and scrub texts are built before a client is taken, so a failure to encode holds no
  // connection.
  const std::string envelope = encode_json(record.registration_envelope, "registration_envelope");
  std::optional<std::string> evidence;
  if (record.attestation_evidence) {
    evidence = encode_json(*record.attestation_evidence, "attestation_evidence");
  }
  const std::string scrubs = store::additional_scrubs_text(record.additional_scrubs);

  // The client goes back to the pool before the wire index refresh, which takes its own.
  std::optional<PgPool::Client> held(take_client(*backend_));
  PgPool::Client& client = *held;
  // Read through the same client that performs the insert, so no second connection is needed while
  // this one is held.
  const base::Instant admitted_at =
      next_serve_position(*client, kGreatestKeyPosition, "last serve position");
  const std::vector<PgParam> params = {
      record.key_id,
      record.pubkey_ed25519_base64,
      record.pubkey_ml_dsa_65_base64,
      record.algorithm,
      record.identity_type,
      record.identity_ref,
      record.valid_from,
      record.valid_until,
      envelope,
      PgParam::bytes(content_hash),
      record.scrub_signature_classical,
      record.scrub_signature_pqc,
      record.scrub_key_id,
      record.scrub_timestamp,
      record.pqc_completed_at,
      record.persist_row_hash,
      text_array_literal(record.roles),
      evidence,
      record.consent_role.value_or("unregistered"),
      scrubs,
      admitted_at,
  };
  // One statement, so the self-signed row's deferred scrub-key check runs at its own commit.
  const std::int64_t inserted = run_labelled("insert federation_keys", [&] {
                                  return client->exec(kInsertKey, params);
                                }).affected();
  // At most one row can be inserted, so a count of 1 means this call created the key and its wire
  // index entry has to be written.
  if (inserted == 1) {
    held.reset();
    upsert_key_wire_index(record.key_id);
    return true;
  }
  if (!taken_id_conflicts) return false;

  // The key id was taken, before this insert or by a writer racing it: an identical record is
  // the idempotent re-put, anything else is a conflict; the stored row stays as it is.
  const std::optional<std::string> stored_hash = run_labelled("conflict check", [&] {
    // A row that has disappeared since the insert reads as nullopt, which equals no computed hash,
    // so that case ends in the conflict below.
    const PgResult stored = client->exec(kStoredRowHash, {record.key_id});
    return stored.rows() == 1 ? stored.opt_text(0, 0) : std::nullopt;
  });
  // The row hash stands in for a comparison of the whole record. An identical re-put writes
  // nothing, and the wire index is not refreshed either.
  if (stored_hash == record.persist_row_hash) return false;
  throw FederationError::conflict("key_id " + record.key_id +
                                  " already exists with different content");
}

namespace {

std::vector<std::uint8_t> content_hash_bytes(const records::KeyRecord& record) {
  return decode_original_content_hash(record.original_content_hash);
}

// The rewrite of every record column ($2..$17) of `record`'s row; `tail` ($18..) holds the
// values the statement's WHERE clause guards on and any further column it sets; the serve
// position is the last parameter. Returns the number of rows changed.
std::int64_t rewrite_key_row(const PostgresBackend& backend, std::string_view sql,
                             const std::string& label, const records::KeyRecord& record,
                             std::vector<PgParam> tail) {
  // Decoding and encoding come before the client is taken, so bad content is refused without using
  // a connection.
  const std::vector<std::uint8_t> content_hash = content_hash_bytes(record);
  const std::string envelope = encode_json(record.registration_envelope, "registration_envelope");
  std::optional<std::string> evidence;
  if (record.attestation_evidence) {
    evidence = encode_json(*record.attestation_evidence, "attestation_evidence");
  }
  PgPool::Client client = take_client(backend);
  const base::Instant mutated_at =
      next_serve_position(*client, kGreatestKeyPosition, "last serve position");
  // The order must match the SET lists of kAdoptUpdate, kSupersedeUpdate and kReanchorUpdate:
  // key_id is $1 and the evidence $17. The Ed25519 key is absent because it is never rewritten;
  // callers pass it in `tail` as a guard.
  std::vector<PgParam> params = {
      record.key_id,
      record.pubkey_ml_dsa_65_base64,
      record.algorithm,
      record.identity_type,
      record.identity_ref,
      record.valid_from,
      record.valid_until,
      envelope,
      PgParam::bytes(content_hash),
      record.scrub_signature_classical,
      record.scrub_signature_pqc,
      record.scrub_key_id,
      record.scrub_timestamp,
      record.pqc_completed_at,
      record.persist_row_hash,
      text_array_literal(record.roles),
      evidence,
  };
  // The tail decides where the serve position lands. Adoption passes one value, so that is $18 and
  // mutated_at becomes $19; supersession and re-anchoring pass two, $18 and $19, and mutated_at
  // becomes $20. A new guard in a statement therefore shifts its last parameter.
  for (PgParam& each : tail) params.push_back(std::move(each));
  params.emplace_back(mutated_at);
  return run_labelled(label, [&] { return client->exec(sql, params); }).affected();
}

}  // namespace

// Replaces a self-signed row with the planned record that carries the upgraded scrub. The plan is
// made from an earlier read, so the guarded update is what settles whether it still applies.
records::AdoptScrubOutcome PostgresDirectory::adopt_scrub_upgrade(
    const records::KeyRecord& offered) const {
  const federation::rules::ScrubUpgradePlan plan =
      federation::rules::plan_scrub_upgrade(*this, offered);
  // A plan without a stored row means there is nothing left to write, so neither the row nor its
  // serve position changes.
  if (!plan.stored) return records::AdoptScrubOutcome::AlreadyAdopted;
  const records::KeyRecord& record = plan.record;
  // Zero rows means that the key is gone, has another Ed25519 key or is no longer self-signed
  // since the plan was made.
  if (rewrite_key_row(*backend_, kAdoptUpdate, "adopt_scrub_upgrade " + record.key_id, record,
                      {record.pubkey_ed25519_base64}) == 0) {
    federation::rules::refuse_scrub_upgrade_race(record);
  }
  upsert_key_wire_index(record.key_id);
  return records::AdoptScrubOutcome::Upgraded;
}

// Returns false if the plan calls for no write and true once the row has been replaced. It is also
// the callback through which replicated records supersede a stored one.
bool PostgresDirectory::supersede_canonical_record(const records::KeyRecord& offered) const {
  const federation::rules::CanonicalSupersedePlan plan =
      federation::rules::plan_canonical_supersede(*this, offered);
  if (!plan.stored) return false;
  const records::KeyRecord& record = plan.record;
  // The stored row hash from the plan goes in as $19, so any rewrite in between that changed the
  // hash makes the update match nothing, even if the key and its anchoring stayed the same.
  if (rewrite_key_row(*backend_, kSupersedeUpdate, "supersede_canonical_record " + record.key_id,
                      record, {record.pubkey_ed25519_base64, plan.stored->persist_row_hash}) == 0) {
    federation::rules::refuse_row_race("supersede_canonical_record", record.key_id);
  }
  upsert_key_wire_index(record.key_id);
  return true;
}

// Renews a self-signed key's registration while keeping the claim it replaces. Unlike the other
// rewrites it needs two statements, so it uses an explicit transaction and not rewrite_key_row.
std::variant<records::Rebound, records::Unchanged> PostgresDirectory::store_rebound_key_record(
    const records::KeyRecord& offered) const {
  const federation::rules::RebindPlan plan = federation::rules::plan_rebind(*this, offered);
  if (!plan.stored) return records::Unchanged{};
  const records::KeyRecord& rebound = plan.rebound;
  const std::string& id = rebound.key_id;
  const std::string label = "store_rebound_key_record " + id;
  const std::vector<std::uint8_t> content_hash = content_hash_bytes(rebound);
  const std::string envelope = encode_json(rebound.registration_envelope, "registration_envelope");
  {
    // This scope ends before the wire index refresh, so the client is released first.
    PgPool::Client client = take_client(*backend_);
    const base::Instant replaced_at =
        next_serve_position(*client, kGreatestKeyPosition, "last serve position");
    // Both writes belong to one transaction: the history row cannot be committed without the
    // rewrite, nor the rewrite without its history.
    PgTransaction transaction(*client, label + ": begin");
    const std::int64_t copied =
        run_labelled(label + ": history", [&] {
          // The same instant becomes replaced_at here and mutated_at in the update, and
          // replaced_by_hash is the new row's hash, so a history row can be matched to the rewrite
          // that replaced it.
          return client->exec(kRebindHistory, {id, plan.stored->persist_row_hash, replaced_at,
                                               rebound.persist_row_hash});
        }).affected();
    // Nothing was copied because the stored row no longer has the planned hash, so the rewrite
    // must not go ahead.
    if (copied == 0) federation::rules::refuse_row_race("store_rebound_key_record", id);
    const std::int64_t changed =
        run_labelled(label, [&] {
          // Guards on the stored key and hash again, and also on the row being self-signed, which
          // the history copy does not check. The update can therefore match nothing even after a
          // successful copy.
          return client->exec(
              kRebindUpdate,
              {id, envelope, PgParam::bytes(content_hash), rebound.scrub_signature_classical,
               rebound.scrub_signature_pqc, rebound.scrub_timestamp, rebound.pqc_completed_at,
               rebound.persist_row_hash, replaced_at, plan.stored->pubkey_ed25519_base64,
               plan.stored->persist_row_hash});
        }).affected();
    if (changed == 0) federation::rules::refuse_row_race("store_rebound_key_record", id);
    transaction.commit(label + ": commit");
  }
  upsert_key_wire_index(id);
  return records::Rebound{};
}

// The shared routine decides what becomes of the offered record; it gets the supersession as a
// callback so that this step runs through the guarded PostgreSQL update.
records::ReplicatedKeyOutcome PostgresDirectory::apply_replicated_key_record(
    const records::SignedKeyRecord& offered) const {
  return store::apply_replicated_key_record(
      *this, offered,
      [this](const records::KeyRecord& record) { return supersede_canonical_record(record); });
}

// Writes the record that admit_genesis_reanchor returns, not the one offered, and checks the offer
// against the bundle before any row is touched.
void PostgresDirectory::adopt_genesis_reanchor(const records::KeyRecord& offered,
                                               const records::GenesisBundle& bundle) const {
  const records::KeyRecord record =
      federation::genesis::admit_genesis_reanchor(*this, offered, bundle);
  // The tail order matters: the Ed25519 key is the guard at $18 and the scrubs text is the column
  // value at $19.
  const std::int64_t changed = rewrite_key_row(
      *backend_, kReanchorUpdate, "reanchor " + record.key_id, record,
      {record.pubkey_ed25519_base64, store::additional_scrubs_text(record.additional_scrubs)});
  // The update is keyed on the unique key_id, so the count is 1 or 0. Zero means no row with this
  // id and Ed25519 key exists, and the count is passed on for the refusal.
  if (changed != 1) {
    federation::genesis::refuse_reanchor_row_count(record.key_id,
                                                   static_cast<std::uint64_t>(changed));
  }
  upsert_key_wire_index(record.key_id);
}

}  // namespace fenra::store::postgres
