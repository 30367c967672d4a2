#pragma once

// The JSON form of an identity occurrence and its two nested records: what the engine's JSON
// methods take and return, what the directory capsule and replication carry, and what the row
// hash is computed over. A none optional member is left out on writing, so it contributes
// nothing to the hash, where a written null would. Texts are carried unchecked: the device
// class words and the base64 keys are judged by the directory's write path and the consumers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::EncryptionPubkeys> = table<records::EncryptionPubkeys>(
    "EncryptionPubkeys", required("x25519_base64", &records::EncryptionPubkeys::x25519_base64),
    required("ml_kem_768_base64", &records::EncryptionPubkeys::ml_kem_768_base64));

template <>
inline constexpr auto fields<records::OccurrenceTransportBinding> =
    table<records::OccurrenceTransportBinding>(
        "OccurrenceTransportBinding",
        required("reticulum_x25519_pubkey_base64",
                 &records::OccurrenceTransportBinding::reticulum_x25519_pubkey_base64),
        required("reticulum_ed25519_pubkey_base64",
                 &records::OccurrenceTransportBinding::reticulum_ed25519_pubkey_base64),
        required("destination_hash_base64",
                 &records::OccurrenceTransportBinding::destination_hash_base64),
        required("app_name", &records::OccurrenceTransportBinding::app_name),
        required("aspects", &records::OccurrenceTransportBinding::aspects));

template <>
inline constexpr auto fields<records::IdentityOccurrence> = table<records::IdentityOccurrence>(
    "IdentityOccurrence",
    required("identity_key_id", &records::IdentityOccurrence::identity_key_id),
    required("occurrence_key_id", &records::IdentityOccurrence::occurrence_key_id),
    required("device_class", &records::IdentityOccurrence::device_class),
    optional_omitted("hardware_attestation", &records::IdentityOccurrence::hardware_attestation),
    required("asserted_at", &records::IdentityOccurrence::asserted_at),
    optional_omitted("valid_until", &records::IdentityOccurrence::valid_until),
    optional_omitted("encryption_pubkeys", &records::IdentityOccurrence::encryption_pubkeys),
    optional_omitted("transport_binding", &records::IdentityOccurrence::transport_binding),
    required("persist_row_hash", &records::IdentityOccurrence::persist_row_hash));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// *_text and *_bytes readers take a whole document; the byte readers check UTF-8. The Reader
// overload reads one occurrence where the reader stands, for records that embed one.
records::IdentityOccurrence read_identity_occurrence(base::json::Reader& reader);
records::IdentityOccurrence read_identity_occurrence_text(std::string_view text);
records::IdentityOccurrence read_identity_occurrence_bytes(std::span<const std::uint8_t> bytes);
records::IdentityOccurrence read_identity_occurrence_bytes(std::string_view bytes);
records::IdentityOccurrence read_identity_occurrence(const base::json::Value& value);

// Compact text in table order (appended to `out`), and the tree ordered by key that the row
// hash is computed over.
void write_identity_occurrence(const records::IdentityOccurrence& occurrence, std::string& out);
std::string write_identity_occurrence(const records::IdentityOccurrence& occurrence);
base::json::Value identity_occurrence_value(const records::IdentityOccurrence& occurrence);

// A transport binding on its own, where it is not optional: null fails like any other
// non-record value.
records::OccurrenceTransportBinding read_occurrence_transport_binding_text(std::string_view text);
records::OccurrenceTransportBinding read_occurrence_transport_binding(
    const base::json::Value& value);
// The stored transport binding column: compact text, members in table order.
std::string write_occurrence_transport_binding(const records::OccurrenceTransportBinding& binding);

}  // namespace fenra::codecs
