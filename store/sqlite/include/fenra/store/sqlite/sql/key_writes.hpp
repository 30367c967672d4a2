#pragma once

// In-place rewrites of federation_keys rows: a self-signed row adopting the anchor-scrubbed
// record of the same key, and an anchored canonical row taking a newer anchored record. Both
// rewrite the served bytes (columns ?2 to ?17 below) and stamp mutated_at, so that a peer whose
// replication cursor had already passed the row receives it again; neither touches key_id, the
// Ed25519 key, admitted_at, the consent role, the trust columns or the co-signatures.
//
// The WHERE clauses restate the preconditions the caller checked on the row it read, so a row
// that moved between that read and the write is left alone and the statement changes nothing;
// the caller reports "row changed concurrently".
//
// Threads: the update functions must be given the writer connection with the writer lock held
// (SqliteBackend::run_writer_task): mutated_at is allocated on it immediately before the update,
// so concurrent rewrites never tie and never go backwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// A key record's rewritten columns as they are bound, in the order of the SET lists (?2..?17).
struct KeyRecordColumns {
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string algorithm;
  std::string identity_type;
  std::string identity_ref;
  std::string valid_from;
  std::optional<std::string> valid_until;
  std::string registration_envelope;                // compact JSON text
  std::vector<std::uint8_t> original_content_hash;  // the hex text decoded
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  std::string scrub_timestamp;
  std::optional<std::string> pqc_completed_at;
  std::string persist_row_hash;
  std::optional<std::string> roles;                 // JSON array text; none for an empty list
  std::optional<std::string> attestation_evidence;  // JSON text; none when absent
};

// Encodes `record` (whose persist_row_hash the caller has already recomputed). Instants take the
// key-row text form (key_row_instant_text). Throws FederationError: invalid argument
// "original_content_hash hex: {error}" for a content hash that is not hexadecimal.
KeyRecordColumns encode_key_record_columns(const records::KeyRecord& record);

// The adopt rewrite: only a row of `key_id` that is still self-signed (scrub_key_id = key_id)
// and holds `pubkey_ed25519_base64`. Returns the mutated_at stamped, or none when no row
// matched. Throws SqliteError.
std::optional<base::Instant> update_adopted_key_record(Connection& writer, std::string_view key_id,
                                                       std::string_view pubkey_ed25519_base64,
                                                       const KeyRecordColumns& columns);

// The supersede rewrite: only a row of `key_id` that is still anchored (scrub_key_id != key_id),
// holds `pubkey_ed25519_base64` and still has `stored_row_hash`, the hash read before the
// caller's checks. Returns the mutated_at stamped, or none when no row matched. Throws
// SqliteError.
std::optional<base::Instant> update_superseded_key_record(Connection& writer,
                                                          std::string_view key_id,
                                                          std::string_view pubkey_ed25519_base64,
                                                          const KeyRecordColumns& columns,
                                                          std::string_view stored_row_hash);

// The genesis re-anchor rewrite: the row of `key_id` that holds `pubkey_ed25519_base64`,
// whoever signed it, co-scrubs (`additional_scrubs`, their column text) included. Returns the
// number of rows changed. Throws SqliteError.
std::int64_t update_reanchored_key_record(Connection& writer, std::string_view key_id,
                                          std::string_view pubkey_ed25519_base64,
                                          const KeyRecordColumns& columns,
                                          std::string_view additional_scrubs);

// The rebind, in one transaction: the replaced proof of the row still holding `stored_row_hash`
// copied into federation_key_registration_history, then the row rewritten with the new proof
// while it is still self-signed, holds `pubkey_ed25519_base64` and `stored_row_hash`. False
// (nothing written) when no row matched. Throws SqliteError.
bool store_rebound_key_row(Connection& writer, std::string_view key_id,
                           std::string_view pubkey_ed25519_base64, std::string_view stored_row_hash,
                           const KeyRecordColumns& columns);

}  // namespace fenra::store::sqlite
