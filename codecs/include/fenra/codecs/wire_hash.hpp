#pragma once

// JSON forms of the directory's knowledge of advertised content hashes and of signed records in
// their replication form. They cross the directory capsule inside its results.
//
// The array form carries every member, null standing for an absent optional one: a shorter
// array is refused.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/wire_hash.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::ReplicatedRecordKind> =
    word_table<records::ReplicatedRecordKind>(
        "ReplicatedRecordKind", EnumForm::external,
        {{records::ReplicatedRecordKind::key_record, "key_record"},
         {records::ReplicatedRecordKind::identity_occurrence, "identity_occurrence"},
         {records::ReplicatedRecordKind::transport_destination, "transport_destination"},
         {records::ReplicatedRecordKind::attestation, "attestation"},
         {records::ReplicatedRecordKind::identity_occurrence_revocation,
          "identity_occurrence_revocation"}});

template <>
inline constexpr auto fields<records::KnownWireHash> = table<records::KnownWireHash>(
    "KnownWireHash", required("kind", &records::KnownWireHash::kind),
    required("content_hash", &records::KnownWireHash::content_hash),
    required("last_advertised_at", &records::KnownWireHash::last_advertised_at),
    in_array_required(optional_null("advertised_by", &records::KnownWireHash::advertised_by)));

template <>
inline constexpr auto fields<records::KnownHashEviction> = table<records::KnownHashEviction>(
    "KnownHashEviction", required("evicted", &records::KnownHashEviction::evicted),
    required("remaining", &records::KnownHashEviction::remaining),
    required("over_bound_by", &records::KnownHashEviction::over_bound_by));

template <>
inline constexpr auto fields<records::SignedReplicatedRecord> =
    table<records::SignedReplicatedRecord>(
        "SignedReplicatedRecord", required("kind", &records::SignedReplicatedRecord::kind),
        // Embedded as a JSON value, not as a string.
        required("canonical_json", &records::SignedReplicatedRecord::canonical_json));

// The word of a record kind, and the kind of a word (exact match; none for any other text).
std::string_view replicated_record_kind_word(records::ReplicatedRecordKind kind);
std::optional<records::ReplicatedRecordKind> replicated_record_kind_from_word(
    std::string_view word);

// Readers throw json::ParseError. The Reader overloads read one record where the reader stands;
// the _text ones read a whole document.
records::KnownWireHash read_known_wire_hash(base::json::Reader& reader);
records::KnownWireHash read_known_wire_hash_text(std::string_view text);
void write_known_wire_hash(const records::KnownWireHash& hash, std::string& out);
std::string write_known_wire_hash(const records::KnownWireHash& hash);

records::KnownHashEviction read_known_hash_eviction(base::json::Reader& reader);
records::KnownHashEviction read_known_hash_eviction_text(std::string_view text);
void write_known_hash_eviction(const records::KnownHashEviction& eviction, std::string& out);
std::string write_known_hash_eviction(const records::KnownHashEviction& eviction);

records::SignedReplicatedRecord read_signed_replicated_record(base::json::Reader& reader);
records::SignedReplicatedRecord read_signed_replicated_record_text(std::string_view text);
void write_signed_replicated_record(const records::SignedReplicatedRecord& record,
                                    std::string& out);
std::string write_signed_replicated_record(const records::SignedReplicatedRecord& record);

}  // namespace fenra::codecs
