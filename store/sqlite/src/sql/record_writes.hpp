#pragma once

// Statement bodies of the directory writes that store one signed record in a single statement:
// a family's authority supersession, a revocation, a family's active accord halt and a hard-case
// event; and the two conversions the directory operations use to word a failure to prepare a
// record's stored form.
//
// The caller has validated, admitted and serialized the record; a body binds every value, runs
// its one statement on the writer and throws the SQLite layer's error unchanged (SqliteError),
// which the calling operation prefixes with its own name. No body returns a row count, and none
// opens a transaction: a failing statement leaves its table as it was.
//
// Instants are bound in the stored form (stored_instant_text: UTC, "+00:00", 0/3/6/9 digits).
//
// Threads: the writer connection with the writer mutex held (SqliteBackend::run_writer_task),
// which also keeps an admission instant's read of the table maximum and its write together.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// The columns an admitted supersession of a family's authority rewrites.
struct FamilyAuthorityUpdate {
  std::string family_key_id;
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::optional<std::string> supersede_proof;  // the quorum's JSON proof text
  std::string cosignatures;                    // JSON array text
};

// Rewrites the authority columns of the family and moves its admitted_at to the next admission
// instant of federation_families ("COALESCE(admitted_at, founded_at)"). A family_key_id without
// a row changes nothing and succeeds.
void update_family_authority(Connection& writer, const FamilyAuthorityUpdate& update);

// Inserts the revocation as stored: `envelope_text` is the serialized revocation_envelope,
// `original_content_hash` the bytes of the record's hexadecimal content hash, `admitted_at` the
// caller's admission instant. A taken revocation_id, an unknown revoking or scrub key, or a
// subject digest the table's check refuses fails with the constraint error.
void insert_revocation_row(Connection& writer, const records::Revocation& revocation,
                           std::string_view envelope_text,
                           std::span<const std::uint8_t> original_content_hash,
                           base::Instant admitted_at);

// The family's active halt: the latest call replaces the halt id and set_at. All three texts
// are stored as given.
void set_active_halt_row(Connection& writer, std::string_view family_key_id,
                         std::string_view active_halt_id, std::string_view set_at);

// Records the event unless its event_id is already stored (the first event then stays).
// `detail_text` is the serialized detail JSON.
void insert_hard_case_event(Connection& writer, const records::HardCaseEvent& event,
                            std::string_view detail_text);

// The directory's backend error for a record whose hexadecimal original_content_hash does not
// decode: "original_content_hash hex decode: {decoder's description}".
records::FederationError content_hash_hex_error(const base::EncodingError& error);

// The directory's backend error for an envelope or record that could not be serialized to its
// stored JSON bytes: "envelope serialize: {serializer's text}".
records::FederationError envelope_serialize_error(const std::exception& error);

}  // namespace fenra::store::sqlite
