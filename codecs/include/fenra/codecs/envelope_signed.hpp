#pragma once

// The JSON form of the envelope-signed wrappers. All four fields are required in both forms; the
// envelope is any JSON value (null included) and is written back from the tree that was read,
// its objects in key order. The typed record and the signature are read and written by their
// own tables, exactly as alone.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/codecs/identity_occurrence_revocation.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/records/envelope_signed.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::SignedIdentityOccurrence> =
    table<records::SignedIdentityOccurrence>(
        "SignedIdentityOccurrence",
        required("identity_occurrence", &records::SignedIdentityOccurrence::identity_occurrence),
        required("attesting_key_id", &records::SignedIdentityOccurrence::attesting_key_id),
        required("signed_envelope", &records::SignedIdentityOccurrence::signed_envelope),
        required("signature", &records::SignedIdentityOccurrence::signature));

template <>
inline constexpr auto fields<records::SignedIdentityOccurrenceRevocation> =
    table<records::SignedIdentityOccurrenceRevocation>(
        "SignedIdentityOccurrenceRevocation",
        required("identity_occurrence_revocation",
                 &records::SignedIdentityOccurrenceRevocation::identity_occurrence_revocation),
        required("attesting_key_id",
                 &records::SignedIdentityOccurrenceRevocation::attesting_key_id),
        required("signed_envelope", &records::SignedIdentityOccurrenceRevocation::signed_envelope),
        required("signature", &records::SignedIdentityOccurrenceRevocation::signature));

template <>
inline constexpr auto fields<records::SignedTransportDestination> =
    table<records::SignedTransportDestination>(
        "SignedTransportDestination",
        required("transport_destination",
                 &records::SignedTransportDestination::transport_destination),
        required("attesting_key_id", &records::SignedTransportDestination::attesting_key_id),
        required("signed_envelope", &records::SignedTransportDestination::signed_envelope),
        required("signature", &records::SignedTransportDestination::signature));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::SignedIdentityOccurrence read_signed_identity_occurrence(base::json::Reader& reader);
records::SignedIdentityOccurrence read_signed_identity_occurrence_bytes(std::string_view bytes);
records::SignedIdentityOccurrence read_signed_identity_occurrence(const base::json::Value& value);
void write_signed_identity_occurrence(const records::SignedIdentityOccurrence& record,
                                      std::string& out);
std::string write_signed_identity_occurrence(const records::SignedIdentityOccurrence& record);
base::json::Value signed_identity_occurrence_value(const records::SignedIdentityOccurrence& record);

records::SignedIdentityOccurrenceRevocation read_signed_identity_occurrence_revocation(
    base::json::Reader& reader);
records::SignedIdentityOccurrenceRevocation read_signed_identity_occurrence_revocation_bytes(
    std::string_view bytes);
records::SignedIdentityOccurrenceRevocation read_signed_identity_occurrence_revocation(
    const base::json::Value& value);
void write_signed_identity_occurrence_revocation(
    const records::SignedIdentityOccurrenceRevocation& record, std::string& out);
std::string write_signed_identity_occurrence_revocation(
    const records::SignedIdentityOccurrenceRevocation& record);
base::json::Value signed_identity_occurrence_revocation_value(
    const records::SignedIdentityOccurrenceRevocation& record);

records::SignedTransportDestination read_signed_transport_destination(base::json::Reader& reader);
records::SignedTransportDestination read_signed_transport_destination_bytes(std::string_view bytes);
records::SignedTransportDestination read_signed_transport_destination(
    const base::json::Value& value);
void write_signed_transport_destination(const records::SignedTransportDestination& record,
                                        std::string& out);
std::string write_signed_transport_destination(const records::SignedTransportDestination& record);
base::json::Value signed_transport_destination_value(
    const records::SignedTransportDestination& record);
}  // namespace fenra::codecs
