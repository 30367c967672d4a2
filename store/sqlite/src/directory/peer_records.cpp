// SqliteDirectory: the operator's peer records, a metadata row in federation_peer_metadata beside
// the peer's key row in federation_keys (which owns it: ON DELETE CASCADE).
//
// The checks that need no database, and the admission of the key record, run in the calling
// task; the serve position of a new key row is read on a reader before the write. Each write is
// one "BEGIN IMMEDIATE" transaction on the writer under its mutex, and every check that decides
// it (stored public key, transport identity, liveness, attestation count) is made inside it, so
// a refusal or a failure leaves nothing behind, the removal's hard case included.

#include "fenra/federation/rules/peer_records.hpp"

#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/federation/rules/membership_writes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/peer_metadata.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"
#include "fenra/store/sqlite/sql/key_writes.hpp"
#include "sql/record_writes.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rules = federation::rules;
using records::FederationError;
using records::PeerMetadataRow;

constexpr std::string_view kInsertPeerKey =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
    "algorithm, identity_type, identity_ref, valid_from, valid_until, registration_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence, "
    "consent_role, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17, ?18, ?19, ?20) ON CONFLICT(key_id) DO NOTHING";
constexpr std::string_view kSelectPubkey =
    "SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1";
constexpr std::string_view kSelectTransport =
    "SELECT transport_identity, removed_at FROM federation_peer_metadata WHERE key_id = ?1";
constexpr std::string_view kInsertMetadata =
    "INSERT INTO federation_peer_metadata (key_id, alias, trust, notes, policy_blob, "
    "transport_identity, removed_at, inserted_at, updated_at, persist_row_hash) VALUES (?1, NULL, "
    "'untrusted', NULL, NULL, ?2, NULL, ?3, ?3, ?4)";
constexpr std::string_view kReviveMetadata =
    "UPDATE federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, "
    "policy_blob = NULL, transport_identity = ?2, removed_at = NULL, inserted_at = ?3, "
    "updated_at = ?3, persist_row_hash = ?4 WHERE key_id = ?1";
constexpr std::string_view kSelectLive =
    "SELECT 1 FROM federation_peer_metadata WHERE key_id = ?1 AND removed_at IS NULL";
constexpr std::string_view kCountAttestations =
    "SELECT COUNT(*) FROM federation_attestations WHERE attesting_key_id = ?1 OR "
    "attested_key_id = ?1 OR scrub_key_id = ?1";
constexpr std::string_view kDeleteKey = "DELETE FROM federation_keys WHERE key_id = ?1";
constexpr std::string_view kSelectForRemoval =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at FROM "
    "federation_peer_metadata WHERE key_id = ?1";
constexpr std::string_view kMarkRemoved =
    "UPDATE federation_peer_metadata SET removed_at = ?2, updated_at = ?2, persist_row_hash = ?3 "
    "WHERE key_id = ?1";
constexpr std::string_view kStampKey = "UPDATE federation_keys SET mutated_at = ?2 WHERE key_id = ?1";
constexpr std::string_view kSelectForUpdate =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at, removed_at "
    "FROM federation_peer_metadata WHERE key_id = ?1";
constexpr std::string_view kSelectRow =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, "
    "updated_at, persist_row_hash FROM federation_peer_metadata WHERE key_id = ?1";

// The columns every read shares, at these positions: key_id, alias, trust, notes, policy_blob,
// transport_identity; `inserted_at` at the given one. Throws FederationError (backend) with the
// decoder's own text for a trust the CHECK would refuse, a policy that is not JSON or an
// inserted_at that is not RFC 3339.
PeerMetadataRow decode_peer_metadata_row(const Statement& row, int inserted_at) {
  PeerMetadataRow out;
  out.key_id = row.column_text(0);
  out.alias = row.column_optional_text(1);
  out.trust = stored_peer_trust(row.column_text(2));
  out.notes = row.column_optional_text(3);
  if (const std::optional<std::string> policy = row.column_optional_text(4)) {
    out.policy_blob = stored_peer_policy(*policy);
  }
  out.transport_identity = row.column_optional_text(5);
  try {
    out.inserted_at = base::parse_rfc3339(row.column_text(inserted_at));
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("inserted_at parse: ") + error.what());
  }
  return out;
}

// `label` and the cause for a failing statement; refusals pass through.
template <typename F>
decltype(auto) prefixed(std::string_view label, F&& fn) {
  try {
    return fn();
  } catch (const SqliteError& error) {
    throw FederationError::backend(std::string(label) + error.what());
  } catch (const RowError& error) {
    throw FederationError::backend(std::string(label) + error.what());
  }
}

}  // namespace

void SqliteDirectory::add_peer_record(std::string_view key_id,
                                      std::string_view pubkey_ed25519_base64,
                                      std::string_view identity_type,
                                      std::optional<std::string_view> transport_identity_view) const {
  const std::optional<std::string> transport_identity =
      transport_identity_view ? std::optional<std::string>(*transport_identity_view) : std::nullopt;
  rules::check_peer_record_arguments(key_id, pubkey_ed25519_base64, identity_type);
  records::KeyRecord record =
      rules::admit_peer_record(*this, key_id, pubkey_ed25519_base64, identity_type);
  const base::Instant now = base::Instant::now();
  rules::stamp_peer_key_record(record, now);
  const PeerMetadataRow fresh = rules::fresh_peer_metadata_row(key_id, transport_identity, now);
  const KeyRecordColumns c = encode_key_record_columns(record);
  const std::string now_text = stored_instant_text(now);
  const base::Instant admitted_at = next_key_serve_position(*backend_);
  backend_->write_operation("add_peer_record sqlite: ", [&](Connection& writer) {
    Transaction transaction(writer, Transaction::Begin::kImmediate);
    Statement insert = writer.prepare(kInsertPeerKey);
    insert.bind(1, key_id)
        .bind(2, pubkey_ed25519_base64)
        .bind(3, c.pubkey_ml_dsa_65_base64)
        .bind(4, c.algorithm)
        .bind(5, c.identity_type)
        .bind(6, c.identity_ref)
        .bind(7, c.valid_from)
        .bind(8, c.valid_until)
        .bind(9, c.registration_envelope)
        .bind_blob(10, c.original_content_hash)
        .bind(11, c.scrub_signature_classical)
        .bind(12, c.scrub_signature_pqc)
        .bind(13, c.scrub_key_id)
        .bind(14, c.scrub_timestamp)
        .bind(15, c.pqc_completed_at)
        .bind(16, c.persist_row_hash)
        .bind(17, c.roles)
        .bind(18, c.attestation_evidence)
        .bind(19, "unregistered")
        .bind(20, key_row_instant_text(admitted_at));
    insert.run();

    Statement pubkey = writer.prepare(kSelectPubkey);
    pubkey.bind(1, key_id);
    if (!pubkey.step() || pubkey.column_text(0) != pubkey_ed25519_base64) {
      throw FederationError::conflict("key_id " + std::string(key_id) +
                                      " already exists with different pubkey");
    }
    pubkey.reset();

    Statement existing = writer.prepare(kSelectTransport);
    existing.bind(1, key_id);
    if (!existing.step()) {
      Statement add = writer.prepare(kInsertMetadata);
      add.bind(1, key_id).bind(2, transport_identity).bind(3, now_text).bind(4,
                                                                           fresh.persist_row_hash);
      add.run();
    } else if (existing.column_is_null(1)) {
      if (existing.column_optional_text(0) != transport_identity) {
        throw FederationError::conflict("peer_metadata row for key_id " + std::string(key_id) +
                                        " already exists with different transport_identity");
      }
      return;  // the same live peer: nothing to write (the transaction rolls back)
    } else {
      existing.reset();
      Statement revive = writer.prepare(kReviveMetadata);
      revive.bind(1, key_id)
          .bind(2, transport_identity)
          .bind(3, now_text)
          .bind(4, fresh.persist_row_hash);
      revive.run();
    }
    transaction.commit();
  });
}

void SqliteDirectory::remove_peer_record(
    std::string_view key_id, bool hard, std::string_view reason,
    std::optional<std::string_view> acting_under_delegation_id) const {
  rules::check_peer_removal_reason(reason);
  const base::Instant now = base::Instant::now();
  const records::HardCaseEvent event =
      rules::peer_removal_event(key_id, hard, reason, acting_under_delegation_id, now);
  const std::string detail = rules::hard_case_detail_text(event);
  backend_->write_operation("remove_peer_record sqlite: ", [&](Connection& writer) {
    Transaction transaction(writer, Transaction::Begin::kImmediate);
    Statement live = writer.prepare(kSelectLive);
    live.bind(1, key_id);
    if (!live.step()) throw FederationError(records::federation_error::PeerNotFound{std::string(key_id)});
    live.reset();
    if (hard) {
      Statement count = writer.prepare(kCountAttestations);
      count.bind(1, key_id);
      count.step();
      const std::int64_t attestations = count.column_int64(0);
      count.reset();
      if (attestations > 0) {
        throw FederationError(records::federation_error::HardRemoveWithActiveAttestations{
            std::string(key_id), static_cast<std::uint64_t>(attestations)});
      }
      Statement remove = writer.prepare(kDeleteKey);
      remove.bind(1, key_id);
      remove.run();
    } else {
      Statement select = writer.prepare(kSelectForRemoval);
      select.bind(1, key_id);
      select.step();
      PeerMetadataRow row;
      try {
        row = decode_peer_metadata_row(select, 6);
      } catch (const FederationError& error) {
        const auto* backend = std::get_if<records::federation_error::Backend>(&error.payload());
        if (backend == nullptr) throw;
        throw FederationError::backend("remove_peer_record sqlite: " + backend->text);
      }
      select.reset();
      rules::mark_peer_metadata_removed(row, now);
      Statement mark = writer.prepare(kMarkRemoved);
      mark.bind(1, key_id).bind(2, stored_instant_text(now)).bind(3, row.persist_row_hash);
      mark.run();
      const base::Instant position = next_key_serve_position(writer);
      Statement stamp = writer.prepare(kStampKey);
      stamp.bind(1, key_id).bind(2, key_row_instant_text(position));
      stamp.run();
    }
    insert_hard_case_event(writer, event, detail);
    transaction.commit();
  });
}

namespace {

// The four updates: read the live row, change its one field, write that field.
void update_peer_metadata(SqliteBackend& backend, std::string_view key_id,
                          const rules::PeerMetadataUpdate& update) {
  const base::Instant now = base::Instant::now();
  backend.write_operation("update_peer_* sqlite: ", [&](Connection& writer) {
    Transaction transaction(writer, Transaction::Begin::kImmediate);
    Statement select = writer.prepare(kSelectForUpdate);
    select.bind(1, key_id);
    if (!select.step() || !select.column_is_null(7)) {
      throw FederationError(records::federation_error::PeerNotFound{std::string(key_id)});
    }
    PeerMetadataRow row = decode_peer_metadata_row(select, 6);
    select.reset();
    rules::apply_peer_metadata_update(row, update, now);
    const PeerMetadataColumn changed = peer_metadata_column(row, update);
    Statement write = writer.prepare("UPDATE federation_peer_metadata SET " +
                                     std::string(changed.column) +
                                     " = ?2, updated_at = ?3, persist_row_hash = ?4 WHERE key_id = ?1");
    write.bind(1, key_id).bind(2, changed.value).bind(3, stored_instant_text(now)).bind(4,
                                                                              row.persist_row_hash);
    write.run();
    transaction.commit();
  });
}

}  // namespace

void SqliteDirectory::update_peer_alias(std::string_view key_id,
                                        std::optional<std::string_view> alias) const {
  update_peer_metadata(*backend_, key_id, rules::PeerAliasChange{alias ? std::optional<std::string>(*alias) : std::nullopt});
}

void SqliteDirectory::update_peer_trust(std::string_view key_id, records::PeerTrust trust) const {
  update_peer_metadata(*backend_, key_id, trust);
}

void SqliteDirectory::update_peer_notes(std::string_view key_id,
                                        std::optional<std::string_view> notes) const {
  update_peer_metadata(*backend_, key_id, rules::PeerNotesChange{notes ? std::optional<std::string>(*notes) : std::nullopt});
}

void SqliteDirectory::update_peer_policy(std::string_view key_id,
                                         const base::json::Value& policy) const {
  update_peer_metadata(*backend_, key_id, rules::PeerPolicyChange{policy});
}

std::optional<PeerMetadataRow> SqliteDirectory::peer_metadata_for(std::string_view key_id) const {
  return backend_->read_operation(
      "peer_metadata_for query: ", [&](Connection& reader) -> std::optional<PeerMetadataRow> {
        Statement select = reader.prepare(kSelectRow);
        select.bind(1, key_id);
        if (!select.step() || !select.column_is_null(6)) return std::nullopt;
        base::Instant updated_at;
        try {
          updated_at = base::parse_rfc3339(select.column_text(8));
        } catch (const base::Error& error) {
          throw FederationError::backend(std::string("updated_at parse: ") + error.what());
        }
        PeerMetadataRow row = decode_peer_metadata_row(select, 7);
        row.updated_at = updated_at;
        row.persist_row_hash = select.column_text(9);
        return row;
      });
}

}  // namespace fenra::store::sqlite
