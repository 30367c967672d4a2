// PostgresDirectory: the operator's peer records, a row of fenralens.federation_peer_metadata
// beside the peer's key row in fenralens.federation_keys (which owns it: ON DELETE CASCADE).
//
// The checks that need no database, and the admission of the key record, run first; each write
// is then one transaction on one pooled client, and every check that decides it (stored public
// key, transport identity, liveness, attestation count) is made inside it, so a refusal or a
// failure leaves nothing behind, the removal's hard case included.

#include "fenra/federation/rules/peer_records.hpp"

#include <string>
#include <utility>
#include <vector>

#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/federation/rules/membership_writes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/peer_metadata.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

namespace rules = federation::rules;
using records::FederationError;
using records::PeerMetadataRow;

// PostgreSQL's GREATEST ignores NULL, so a key never mutated counts by its admitted_at. With keys
// at (10, NULL) and (7, 12) the answer is 12, and the next position must lie after both admissions
// and mutations.
constexpr std::string_view kGreatestKeyPosition =
    "SELECT MAX(GREATEST(admitted_at, mutated_at)) FROM fenralens.federation_keys";
// Twenty placeholders, filled in order by the params list in add_peer_record. A key_id already
// held leaves the stored key row as it was, so the statement alone does not tell whether the
// stored public key matches.
constexpr std::string_view kInsertPeerKey =
    "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, "
    "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, valid_until, "
    "registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "
    "roles, attestation_evidence, consent_role, admitted_at) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "$8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20) ON CONFLICT (key_id) DO "
    "NOTHING";
constexpr std::string_view kSelectPubkey =
    "SELECT pubkey_ed25519_base64 FROM fenralens.federation_keys WHERE key_id = $1";
// These two columns settle what adding a known peer does: removed_at decides between reviving and
// keeping, and transport_identity decides whether keeping is allowed.
constexpr std::string_view kSelectTransport =
    "SELECT transport_identity, removed_at FROM fenralens.federation_peer_metadata WHERE key_id = "
    "$1";
// $3 fills both inserted_at and updated_at. The literal values have to agree with the row built by
// fresh_peer_metadata_row, because $4 is the hash of that row.
constexpr std::string_view kInsertMetadata =
    "INSERT INTO fenralens.federation_peer_metadata (key_id, alias, trust, notes, policy_blob, "
    "transport_identity, removed_at, inserted_at, updated_at, persist_row_hash) VALUES ($1, NULL, "
    "'untrusted', NULL, NULL, $2, NULL, $3, $3, $4)";
// Puts a removed peer back to the state of a new one: alias, notes and policy are cleared and
// trust returns to untrusted. That is why the hash of a fresh row can be stored here too.
constexpr std::string_view kReviveMetadata =
    "UPDATE fenralens.federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = "
    "NULL, policy_blob = NULL, transport_identity = $2, removed_at = NULL, inserted_at = $3, "
    "updated_at = $3, persist_row_hash = $4 WHERE key_id = $1";
constexpr std::string_view kSelectLive =
    "SELECT removed_at IS NULL AS live FROM fenralens.federation_peer_metadata WHERE key_id = $1";
// The OR counts an attestation once even when it names the key in several columns; one where the
// key is both attesting and scrub key adds 1, not 2.
constexpr std::string_view kCountAttestations =
    "SELECT COUNT(*)::BIGINT AS named FROM fenralens.federation_attestations WHERE "
    "attesting_key_id = $1 OR attested_key_id = $1 OR scrub_key_id = $1";
constexpr std::string_view kDeleteKey = "DELETE FROM fenralens.federation_keys WHERE key_id = $1";
// policy_blob is cast to text because the shared decoder reads it as optional text and parses it
// itself. removed_at is left out, as kSelectLive has already settled that.
constexpr std::string_view kSelectForRemoval =
    "SELECT key_id, alias, trust, notes, policy_blob::text AS policy_blob, transport_identity, "
    "inserted_at FROM fenralens.federation_peer_metadata WHERE key_id = $1";
// One instant serves as both removal and update time, and $3 must be the hash of the row carrying
// it.
constexpr std::string_view kMarkRemoved =
    "UPDATE fenralens.federation_peer_metadata SET removed_at = $2, updated_at = $2, "
    "persist_row_hash = $3 WHERE key_id = $1";
constexpr std::string_view kStampKey =
    "UPDATE fenralens.federation_keys SET mutated_at = $2 WHERE key_id = $1";
// A repeated event_id keeps the first event. NOW() is the start time of the transaction, so
// emitted_at comes from the database clock and not from the instant used for the removal.
constexpr std::string_view kInsertHardCase =
    "INSERT INTO fenralens.hard_case_events (event_id, kind, target_key_id, subject_key_id, "
    "detail, emitted_at) VALUES ($1, $2, $3, $4, $5::jsonb, NOW()) ON CONFLICT (event_id) DO "
    "NOTHING";
// Fetches removed_at along with the row, so update_peer judges liveness and decodes the metadata
// from a single read.
constexpr std::string_view kSelectForUpdate =
    "SELECT key_id, alias, trust, notes, policy_blob::text AS policy_blob, transport_identity, "
    "removed_at, inserted_at FROM fenralens.federation_peer_metadata WHERE key_id = $1";
constexpr std::string_view kSelectRow =
    "SELECT key_id, alias, trust, notes, policy_blob::text AS policy_blob, transport_identity, "
    "removed_at, inserted_at, updated_at, persist_row_hash FROM fenralens.federation_peer_metadata "
    "WHERE key_id = $1";

// Now, cut to the microseconds a TIMESTAMPTZ keeps: a row hash is computed over the row as it
// will read back.
base::Instant stored_now() {
  base::Instant now = base::Instant::now();
  // Drops the part below a microsecond: 123456789 nanoseconds become 123456000. Without it the
  // hash would cover digits the column does not keep.
  now.nanos -= now.nanos % 1000;
  return now;
}

// Copies the viewed text so that it no longer depends on the caller's storage. An absent value
// stays absent and does not become an empty string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The shared columns of a read, by name. Throws FederationError (backend) with the decoder's own
// text for a trust the CHECK would refuse, a policy that is not JSON or an inserted_at that does
// not read; a column that does not read at all is "<label><cause>".
PeerMetadataRow decode_peer_metadata_row(const PgResult& result, std::string_view label) {
  // Reads row 0 without checking that it exists, so callers must have found a row first.
  // removed_at, updated_at and persist_row_hash are not set here; a caller that needs them fills
  // them in.
  PeerMetadataRow out;
  std::string trust;
  std::optional<std::string> policy;
  try {
    out.key_id = result.text(0, "key_id");
    out.alias = result.opt_text(0, "alias");
    trust = result.text(0, "trust");
    out.notes = result.opt_text(0, "notes");
    policy = result.opt_text(0, "policy_blob");
    out.transport_identity = result.opt_text(0, "transport_identity");
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(label) + error.what());
  }
  // Trust and policy are converted outside the try block above, so their errors keep their own
  // text and do not get the label in front.
  out.trust = stored_peer_trust(trust);
  // A NULL policy leaves the field unset, which differs from a stored JSON null.
  if (policy) out.policy_blob = stored_peer_policy(*policy);
  try {
    out.inserted_at = result.instant(0, "inserted_at");
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("inserted_at parse: ") + error.what());
  }
  return out;
}

// The four updates: read the live row, change its one field, write that field.
void update_peer(const PostgresBackend& backend, std::string_view key_id,
                 const rules::PeerMetadataUpdate& update) {
  PgPool::Client client = take_client(backend);
  PgConnection& connection = *client;
  PgTransaction transaction(connection);
  const PgResult stored = run_labelled("update_peer_* select", [&] {
    return connection.exec(kSelectForUpdate, {key_id});
  });
  // Stays false when no row was found, so an unknown key and a removed peer end in the same
  // PeerNotFound.
  bool live = false;
  if (stored.rows() == 1) {
    live = run_labelled("update_peer_* select",
                        [&] { return !stored.opt_instant(0, "removed_at").has_value(); });
  }
  if (!live) throw FederationError(records::federation_error::PeerNotFound{std::string(key_id)});
  PeerMetadataRow row = decode_peer_metadata_row(stored, "update_peer_* select: ");
  const base::Instant now = stored_now();
  // The decoder left the hash unset, so the persist_row_hash written below comes from this step.
  // It needs the whole row, not just the changed field, which is why all columns were read.
  rules::apply_peer_metadata_update(row, update, now);
  // Must follow the change above, since it takes the new value out of the updated row.
  const PeerMetadataColumn changed = peer_metadata_column(row, update);
  // policy_blob is a JSONB column and its new value is sent as text, so the placeholder needs an
  // explicit cast; the other columns take the value as it is.
  const std::string cast = changed.column == "policy_blob" ? "::jsonb" : "";
  run_labelled("update_peer_*", [&] {
    // A column name cannot be a bound parameter, so it is joined into the text from the name
    // peer_metadata_column returns. The values themselves stay bound.
    return connection.exec("UPDATE fenralens.federation_peer_metadata SET " +
                               std::string(changed.column) + " = $2" + cast +
                               ", updated_at = $3, persist_row_hash = $4 WHERE key_id = $1",
                           {key_id, changed.value, now, row.persist_row_hash});
  });
  transaction.commit("commit tx");
}

}  // namespace

// Adding a peer twice with the same public key and transport identity succeeds without changing
// its stored rows. A different key, or a different transport on a live peer, is a conflict, and a
// removed peer is revived.
void PostgresDirectory::add_peer_record(std::string_view key_id,
                                        std::string_view pubkey_ed25519_base64,
                                        std::string_view identity_type,
                                        std::optional<std::string_view> transport_identity) const {
  rules::check_peer_record_arguments(key_id, pubkey_ed25519_base64, identity_type);
  records::KeyRecord record =
      rules::admit_peer_record(*this, key_id, pubkey_ed25519_base64, identity_type);
  // One instant is used for the key record, the metadata row and its hash, so the columns bound
  // below match what was hashed.
  const base::Instant now = stored_now();
  rules::stamp_peer_key_record(record, now);
  const std::optional<std::string> transport = owned(transport_identity);
  // Of this row only the hash is written; the other values come from the statement's literals and
  // from transport and now.
  const PeerMetadataRow fresh = rules::fresh_peer_metadata_row(key_id, transport, now);
  const std::string envelope = encode_json(record.registration_envelope, "registration_envelope");
  // The record holds the hash as hex text, while the column takes raw bytes, two hex digits to a
  // byte.
  const std::vector<std::uint8_t> content_hash = base::hex_decode(record.original_content_hash);

  PgPool::Client client = take_client(*backend_);
  PgConnection& connection = *client;
  PgTransaction transaction(connection);
  const base::Instant admitted_at =
      next_serve_position(connection, kGreatestKeyPosition, "last serve position");
  // The order follows the column list of kInsertPeerKey. The two empty values are roles and
  // attestation_evidence, followed by consent_role and the serve position.
  const std::vector<PgParam> params = {
      record.key_id,          record.pubkey_ed25519_base64, record.pubkey_ml_dsa_65_base64,
      record.algorithm,       record.identity_type,         record.identity_ref,
      record.valid_from,      record.valid_until,           envelope,
      PgParam::bytes(content_hash), record.scrub_signature_classical, record.scrub_signature_pqc,
      record.scrub_key_id,    record.scrub_timestamp,       record.pqc_completed_at,
      record.persist_row_hash, std::nullopt,                std::nullopt,
      "unregistered",         admitted_at,
  };
  run_labelled("add_peer_record", [&] { return connection.exec(kInsertPeerKey, params); });
  // Reads the key back whether or not the insert took effect, so a fresh row and an older one pass
  // through the same comparison.
  const PgResult pubkey =
      run_labelled("add_peer_record", [&] { return connection.exec(kSelectPubkey, {key_id}); });
  if (pubkey.rows() == 1 &&
      run_labelled("add_peer_record", [&] { return pubkey.text(0, 0); }) != pubkey_ed25519_base64) {
    throw FederationError::conflict("key_id " + std::string(key_id) +
                                    " already exists with different pubkey");
  }
  const PgResult existing =
      run_labelled("add_peer_record", [&] { return connection.exec(kSelectTransport, {key_id}); });
  // No metadata row exists either because the key was just inserted or because the key was known
  // without being a peer; both cases start from a fresh row.
  if (existing.rows() == 0) {
    run_labelled("add_peer_record", [&] {
      return connection.exec(kInsertMetadata, {key_id, transport, now, fresh.persist_row_hash});
    });
  } else {
    const auto [stored_transport, removed_at] = run_labelled("add_peer_record", [&] {
      return std::pair{existing.opt_text(0, "transport_identity"),
                       existing.opt_instant(0, "removed_at")};
    });
    // Tested before the transport comparison, so a removed peer may come back with a different
    // transport identity.
    if (removed_at) {
      run_labelled("add_peer_record", [&] {
        return connection.exec(kReviveMetadata, {key_id, transport, now, fresh.persist_row_hash});
      });
    } else if (stored_transport != transport) {
      // Two absent identities count as equal, while an absent one against a given one does not.
      // When they are equal, nothing is written and the peer's alias, trust, notes and policy
      // stay.
      throw FederationError::conflict("peer_metadata row for key_id " + std::string(key_id) +
                                      " already exists with different transport_identity");
    }
  }
  transaction.commit("commit tx");
}

void PostgresDirectory::remove_peer_record(
    std::string_view key_id, bool hard, std::string_view reason,
    std::optional<std::string_view> acting_under_delegation_id) const {
  rules::check_peer_removal_reason(reason);
  const base::Instant now = stored_now();
  // Built before the transaction with the same instant that marks the removal, so a failure in
  // preparing the event needs no client.
  const records::HardCaseEvent event =
      rules::peer_removal_event(key_id, hard, reason, acting_under_delegation_id, now);
  const std::string detail = rules::hard_case_detail_text(event);

  PgPool::Client client = take_client(*backend_);
  PgConnection& connection = *client;
  PgTransaction transaction(connection);
  const PgResult live =
      run_labelled("remove_peer_record", [&] { return connection.exec(kSelectLive, {key_id}); });
  // The row count is tested first, so the flag is read only when there is a row. Removing a peer a
  // second time therefore ends in PeerNotFound.
  if (live.rows() == 0 || !run_labelled("remove_peer_record", [&] { return live.boolean(0, 0); })) {
    throw FederationError(records::federation_error::PeerNotFound{std::string(key_id)});
  }
  if (hard) {
    const PgResult count = run_labelled("remove_peer_record", [&] {
      return connection.exec(kCountAttestations, {key_id});
    });
    const std::int64_t named = run_labelled("remove_peer_record", [&] { return count.int64(0, 0); });
    // A single attestation naming the key refuses the hard removal, and the count goes into the
    // error for the caller to report.
    if (named > 0) {
      throw FederationError(records::federation_error::HardRemoveWithActiveAttestations{
          std::string(key_id), static_cast<std::uint64_t>(named)});
    }
    // Only the key row is deleted by name; its metadata row goes with it through the cascade.
    run_labelled("remove_peer_record", [&] { return connection.exec(kDeleteKey, {key_id}); });
  } else {
    const PgResult stored = run_labelled("remove_peer_record", [&] {
      return connection.exec(kSelectForRemoval, {key_id});
    });
    PeerMetadataRow row;
    try {
      // The empty label leaves the decoder's text bare, so the handler below can put the method
      // name in front of every backend message exactly once.
      row = decode_peer_metadata_row(stored, "");
    } catch (const FederationError& error) {
      const auto* backend = std::get_if<records::federation_error::Backend>(&error.payload());
      // Only the backend case is reworded; any other case is passed on as it was thrown.
      if (backend == nullptr) throw;
      throw FederationError::backend("remove_peer_record: " + backend->text);
    }
    // Must come before the update, which stores the hash this step leaves in the row.
    rules::mark_peer_metadata_removed(row, now);
    run_labelled("remove_peer_record", [&] {
      return connection.exec(kMarkRemoved, {key_id, now, row.persist_row_hash});
    });
    // A soft removal keeps the key row, so its mutated_at is moved past the greatest position so
    // far. If that was 12, the key now sorts after 12 for a reader ordering by the later of the
    // two positions. A hard removal has no row left to stamp.
    const base::Instant position =
        next_serve_position(connection, kGreatestKeyPosition, "last serve position");
    run_labelled("remove_peer_record",
                 [&] { return connection.exec(kStampKey, {key_id, position}); });
  }
  // Shared by both kinds of removal and kept before the commit, so no removal is stored without
  // its event. The fourth parameter, subject_key_id, is left NULL.
  run_labelled("remove_peer_record", [&] {
    return connection.exec(kInsertHardCase, {event.event_id, event.kind, event.target_key_id,
                                             std::nullopt, detail});
  });
  transaction.commit("commit tx");
}

// An absent alias is passed on as absent, which asks for the stored one to be cleared and not for
// it to be left alone.
void PostgresDirectory::update_peer_alias(std::string_view key_id,
                                          std::optional<std::string_view> alias) const {
  update_peer(*backend_, key_id, rules::PeerAliasChange{owned(alias)});
}

void PostgresDirectory::update_peer_trust(std::string_view key_id, records::PeerTrust trust) const {
  update_peer(*backend_, key_id, trust);
}

// Wrapped in its own change type because alias and notes are both optional text; the type is what
// tells update_peer which field is meant.
void PostgresDirectory::update_peer_notes(std::string_view key_id,
                                          std::optional<std::string_view> notes) const {
  update_peer(*backend_, key_id, rules::PeerNotesChange{owned(notes)});
}

void PostgresDirectory::update_peer_policy(std::string_view key_id,
                                           const base::json::Value& policy) const {
  update_peer(*backend_, key_id, rules::PeerPolicyChange{policy});
}

// A single statement without a transaction. An unknown key and a removed peer both answer nullopt,
// so callers see only live peers.
std::optional<PeerMetadataRow> PostgresDirectory::peer_metadata_for(std::string_view key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result =
      run_labelled("peer_metadata_for query", [&] { return client->exec(kSelectRow, {key_id}); });
  if (result.rows() == 0) return std::nullopt;
  base::Instant updated_at;
  std::string hash;
  try {
    // Tested before the rest is decoded, so a removed peer whose trust or policy does not decode
    // still reads as absent and not as an error.
    if (result.opt_instant(0, "removed_at")) return std::nullopt;
    updated_at = result.instant(0, "updated_at");
    hash = result.text(0, "persist_row_hash");
  } catch (const base::Error& error) {
    // Covers all three reads above, so a failure on removed_at or the hash is reported with this
    // wording too.
    throw FederationError::backend(std::string("updated_at parse: ") + error.what());
  }
  PeerMetadataRow row = decode_peer_metadata_row(result, "peer_metadata_for query: ");
  // The shared decoder leaves these two fields out, so they are added here from the values read
  // earlier.
  row.updated_at = updated_at;
  row.persist_row_hash = std::move(hash);
  return row;
}

}  // namespace fenra::store::postgres
