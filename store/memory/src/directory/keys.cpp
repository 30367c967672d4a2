// MemoryDirectory: the key records (register, read, consent role) in the key records map.
//
// Every check of put_public_key runs before the memory backend lock is taken, since the role
// admissions read other keys through this directory. The existence test, the stamp and the
// insert then run in one hold, so two concurrent puts of one key_id store one record.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/records/key_custody.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "directory/stamps.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "fenra/federation/rules/key_apply_plan.hpp"
#include "fenra/federation/rules/scrub_upgrade.hpp"
#include "fenra/store/common/key_apply.hpp"
#include "fenra/records/adopt_scrub_outcome.hpp"

namespace fenra::store::memory {

namespace {

using records::FederationError;

// The stored form of a consent role: refused unless it is one of the accepted tokens;
// "unregistered" means no role and is stored as absent.
std::optional<std::string> normalized_consent_role(const std::optional<std::string>& role) {
  // The check sees the role as offered, before "unregistered" is turned into absent. An unknown
  // token therefore throws and is not quietly stored as no role.
  if (auto refusal = federation::rules::validate_consent_role(role)) {
    throw FederationError::invalid_argument(*refusal);
  }
  // An absent role and "unregistered" both become absent, so having no role has one stored form;
  // other accepted tokens pass through unchanged.
  if (!role || *role == "unregistered") return std::nullopt;
  return role;
}

}  // namespace

// Builds the callback that the wire index uses to compute a key's entry. It captures this
// directory, which must outlive it, and reads through lookup_public_key, which enters the
// backend's state itself; the writers below therefore refresh the index only after their own hold
// has ended.
WireIndexEntry MemoryDirectory::key_wire_entry() const {
  // SHA-256 of the compact text of the record's signed form, as lookup_public_key returns it.
  return [this](std::string_view kind, std::string_view record_key) -> std::optional<std::string> {
    if (kind != "Key") return std::nullopt;
    const base::json::Value key = base::json::parse(record_key);
    // The record key is JSON text: {"key_id":"k1"} leads to the record of k1. Text that parses to
    // something other than an object, or has no key_id string, gives none, as does a key that is
    // not held.
    const base::json::Value* key_id = key.is_object() ? key.as_object().find("key_id") : nullptr;
    if (key_id == nullptr || !key_id->is_string()) return std::nullopt;
    std::optional<records::KeyRecord> stored = lookup_public_key(key_id->as_string());
    if (!stored) return std::nullopt;
    const std::string wire = codecs::write_signed_key_record({std::move(*stored)});
    // The digest covers exactly the bytes of the written text, so a change in how signed records
    // are written changes the index entry even when the stored record is the same.
    const auto digest =
        crypto::sha256({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
    return base::hex_encode(digest);
  };
}

void MemoryDirectory::put_public_key(const records::SignedKeyRecord& signed_record) const {
  records::KeyRecord record = signed_record.record;
  records::ensure_storage_stable_envelope(record.registration_envelope);
  // Envelope roles are merged before the role checks and admissions, so those judge the record in
  // the form that will be stored. Moving the merge below them would let merged roles go unchecked.
  records::merge_envelope_roles(record);
  // The decoded key is not used; the call is made so that a public key that does not decode stops
  // the put here.
  records::decode_ed25519_pubkey(record);
  records::check_identity_type_roles(record);
  fenra::federation::accord::check_holder_custody(record);
  record.consent_role = normalized_consent_role(record.consent_role);
  federation::admission::run_role_admissions(*this, record,
                                             federation::accord::accord_holder_bootstrap_anchor());
  // The stored hash is always the one computed here, never the one that arrived.
  record.persist_row_hash = codecs::key_record_row_hash(record);

  // Copied because the record is moved into the map inside the hold, while the index refresh
  // afterwards still needs the id.
  const std::string key_id = record.key_id;
  const bool written = backend_->with_state([&](MemoryState& state) {
    if (auto stored = state.key_records.find(key_id); stored != state.key_records.end()) {
      // Repeating a put with the same content succeeds without a new stamp or index refresh;
      // different content under a held id is a conflict. Since the hash leaves out the consent
      // role, a put that differs only in that role also ends here, and the stored role stays.
      if (stored->second.persist_row_hash == record.persist_row_hash) return false;
      throw FederationError::conflict("key_id " + key_id +
                                      " already exists with different content");
    }
    const base::Instant stamp = next_key_stamp(state, backend_->now());
    state.key_arrival_stamps.insert_or_assign(key_id, stamp);
    state.key_records.emplace(key_id, std::move(record));
    return true;
  });
  if (written) backend_->upsert_key_wire_index(key_id, key_wire_entry());
}

// Stores the record as given: no checks run and its persist_row_hash is not recomputed, so the
// caller has to supply both in order. A held key_id is left alone whatever its content, and the
// result is false where put_public_key could report a conflict.
bool MemoryDirectory::seed_key_record_if_absent(records::KeyRecord record) const {
  const std::string key_id = record.key_id;
  const bool written = backend_->with_state([&](MemoryState& state) {
    if (state.key_records.find(key_id) != state.key_records.end()) return false;
    state.key_arrival_stamps.insert_or_assign(key_id, next_key_stamp(state, backend_->now()));
    state.key_records.emplace(key_id, std::move(record));
    return true;
  });
  if (written) backend_->upsert_key_wire_index(key_id, key_wire_entry());
  return written;
}

std::optional<records::KeyRecord> MemoryDirectory::lookup_public_key(
    std::string_view key_id) const {
  return backend_->with_state([&](const MemoryState& state) -> std::optional<records::KeyRecord> {
    auto found = state.key_records.find(key_id);
    if (found == state.key_records.end()) return std::nullopt;
    return found->second;
  });
}

std::vector<records::KeyRecord> MemoryDirectory::lookup_keys_for_identity(
    std::string_view identity_ref) const {
  // The relational stores name no order; this one answers in key_id order.
  return backend_->with_state([&](const MemoryState& state) {
    std::vector<records::KeyRecord> kept;
    for (const auto& [key_id, record] : state.key_records) {
      if (record.identity_ref == identity_ref) kept.push_back(record);
    }
    return kept;
  });
}

void MemoryDirectory::set_consent_role(std::string_view key_id,
                                       std::string_view consent_role) const {
  // Normalized before the lock is taken, so a refused token changes nothing. Passing
  // "unregistered" clears the stored role.
  std::optional<std::string> role = normalized_consent_role(std::string(consent_role));
  backend_->with_state([&](MemoryState& state) {
    auto stored = state.key_records.find(key_id);
    if (stored == state.key_records.end()) {
      throw FederationError::invalid_argument("set_consent_role: no federation_keys row for " +
                                              std::string(key_id));
    }
    // The row hash does not cover the consent role, so it stays as stored.
    const base::Instant stamp = next_key_stamp(state, backend_->now());
    // Only the modification stamp moves; the arrival stamp keeps the moment the key was first
    // stored. A call that sets the role already held still takes a new stamp and refreshes the
    // index.
    state.key_modification_stamps.insert_or_assign(std::string(key_id), stamp);
    stored->second.consent_role = std::move(role);
  });
  backend_->upsert_key_wire_index(key_id, key_wire_entry());
}

void MemoryDirectory::adopt_genesis_reanchor(const records::KeyRecord& offered,
                                             const records::GenesisBundle& bundle) const {
  // The admission reads through this directory, so it runs outside the hold. What it established
  // about the held row can change before the lock is taken, which is why the row is tested again
  // below.
  records::KeyRecord record = federation::genesis::admit_genesis_reanchor(*this, offered, bundle);
  const std::string key_id = record.key_id;
  backend_->with_state([&](MemoryState& state) {
    auto held = state.key_records.find(key_id);
    if (held == state.key_records.end() ||
        held->second.pubkey_ed25519_base64 != record.pubkey_ed25519_base64) {
      // The 0 reports that no row matched, either because the key is gone or because its Ed25519
      // key differs. The lines below dereference the held row, so they depend on this call not
      // returning.
      federation::genesis::refuse_reanchor_row_count(key_id, 0);
    }
    // The consent role is a local annotation, not part of the bundle's record.
    record.consent_role = held->second.consent_role;
    const base::Instant stamp = next_key_stamp(state, backend_->now());
    state.key_modification_stamps.insert_or_assign(key_id, stamp);
    held->second = std::move(record);
  });
  backend_->upsert_key_wire_index(key_id, key_wire_entry());
}

records::AdoptScrubOutcome MemoryDirectory::adopt_scrub_upgrade(
    const records::KeyRecord& offered) const {
  const federation::rules::ScrubUpgradePlan plan =
      federation::rules::plan_scrub_upgrade(*this, offered);
  // A plan without a stored row means there is nothing to write, and the call ends with no stamp
  // or index change.
  if (!plan.stored) return records::AdoptScrubOutcome::AlreadyAdopted;
  const std::string& key_id = plan.record.key_id;
  const bool written = backend_->with_state([&](MemoryState& state) {
    auto stored = state.key_records.find(key_id);
    // The guard of the relational stores' update: still self-signed, same Ed25519 key.
    if (stored == state.key_records.end() || stored->second.scrub_key_id != key_id ||
        stored->second.pubkey_ed25519_base64 != plan.record.pubkey_ed25519_base64) {
      return false;
    }
    // The consent role and the extra scrubs are this node's own columns: the update keeps them.
    records::KeyRecord adopted = plan.record;
    adopted.consent_role = stored->second.consent_role;
    adopted.additional_scrubs = stored->second.additional_scrubs;
    const base::Instant stamp = next_key_stamp(state, backend_->now());
    state.key_modification_stamps.insert_or_assign(key_id, stamp);
    stored->second = std::move(adopted);
    return true;
  });
  // Raised after the hold, when the row no longer met the guard. It must not return, or the call
  // would report Upgraded for a record that was not stored.
  if (!written) federation::rules::refuse_scrub_upgrade_race(plan.record);
  backend_->upsert_key_wire_index(key_id, key_wire_entry());
  return records::AdoptScrubOutcome::Upgraded;
}

bool MemoryDirectory::supersede_canonical_record(const records::KeyRecord& offered) const {
  const federation::rules::CanonicalSupersedePlan plan =
      federation::rules::plan_canonical_supersede(*this, offered);
  // False means the plan found nothing to replace. A row that changed after planning is refused by
  // exception instead, so a caller can tell the two apart.
  if (!plan.stored) return false;
  const std::string& key_id = plan.record.key_id;
  const bool written = backend_->with_state([&](MemoryState& state) {
    auto stored = state.key_records.find(key_id);
    // Still the anchored row the checks read.
    if (stored == state.key_records.end() || stored->second.scrub_key_id == key_id ||
        stored->second.pubkey_ed25519_base64 != plan.record.pubkey_ed25519_base64 ||
        stored->second.persist_row_hash != plan.stored->persist_row_hash) {
      return false;
    }
    records::KeyRecord superseding = plan.record;
    // Taken from the row as held now, not from the plan's earlier copy. set_consent_role leaves
    // the row hash alone, so a role changed in between passes the guard above and would be lost if
    // the older copy were used.
    superseding.consent_role = stored->second.consent_role;
    superseding.additional_scrubs = stored->second.additional_scrubs;
    const base::Instant stamp = next_key_stamp(state, backend_->now());
    state.key_modification_stamps.insert_or_assign(key_id, stamp);
    stored->second = std::move(superseding);
    return true;
  });
  if (!written) federation::rules::refuse_row_race("supersede_canonical_record", key_id);
  backend_->upsert_key_wire_index(key_id, key_wire_entry());
  return true;
}

std::variant<records::Rebound, records::Unchanged> MemoryDirectory::store_rebound_key_record(
    const records::KeyRecord& offered) const {
  const federation::rules::RebindPlan plan = federation::rules::plan_rebind(*this, offered);
  if (!plan.stored) return records::Unchanged{};
  const records::KeyRecord& rebound = plan.rebound;
  const std::string& key_id = rebound.key_id;
  const bool written = backend_->with_state([&](MemoryState& state) {
    auto stored = state.key_records.find(key_id);
    // The row must still be self-signed and match what the plan read. The Ed25519 key is compared
    // with the planned-on row and not with the rebound record.
    if (stored == state.key_records.end() || stored->second.scrub_key_id != key_id ||
        stored->second.pubkey_ed25519_base64 != plan.stored->pubkey_ed25519_base64 ||
        stored->second.persist_row_hash != plan.stored->persist_row_hash) {
      return false;
    }
    // A reference into the map, not a copy. The history entry, the consent role and the extra
    // scrubs must all be read through it before the assignment at the end overwrites the row.
    const records::KeyRecord& old = stored->second;
    const base::Instant stamp = next_key_stamp(state, backend_->now());
    // Appending keeps the history oldest first, and the first rebind creates the list. Each entry
    // pairs the replaced claim with the hash of its replacement: going from h1 to h2 to h3 leaves
    // the h1 claim with h2, then the h2 claim with h3. Its stamp equals the key's new modification
    // stamp.
    state.key_registration_history[key_id].push_back(records::KeyRegistrationHistoryRow{
        key_id, old.registration_envelope, old.original_content_hash,
        old.scrub_signature_classical, old.scrub_signature_pqc, old.scrub_key_id,
        old.scrub_timestamp, stamp, rebound.persist_row_hash});
    state.key_modification_stamps.insert_or_assign(key_id, stamp);
    records::KeyRecord next = rebound;
    next.consent_role = old.consent_role;
    next.additional_scrubs = old.additional_scrubs;
    stored->second = std::move(next);
    return true;
  });
  if (!written) federation::rules::refuse_row_race("store_rebound_key_record", key_id);
  backend_->upsert_key_wire_index(key_id, key_wire_entry());
  return records::Rebound{};
}

// The shared apply step receives this directory and, as a callback, the canonical supersede, so a
// replicated replacement passes the same plan and guard as a direct call.
records::ReplicatedKeyOutcome MemoryDirectory::apply_replicated_key_record(
    const records::SignedKeyRecord& offered) const {
  return store::apply_replicated_key_record(
      *this, offered,
      [this](const records::KeyRecord& record) { return supersede_canonical_record(record); });
}

}  // namespace fenra::store::memory
