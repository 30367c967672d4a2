#pragma once

// The JSON form of an occurrence revocation: `reason` left out when none, `witness_set` left
// out when empty (absent reads as empty; null is refused).

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::IdentityOccurrenceRevocation> =
    table<records::IdentityOccurrenceRevocation>(
        "IdentityOccurrenceRevocation",
        required("identity_key_id", &records::IdentityOccurrenceRevocation::identity_key_id),
        required("occurrence_key_id", &records::IdentityOccurrenceRevocation::occurrence_key_id),
        required("revoked_at", &records::IdentityOccurrenceRevocation::revoked_at),
        required("effective_at", &records::IdentityOccurrenceRevocation::effective_at),
        optional_omitted("reason", &records::IdentityOccurrenceRevocation::reason),
        defaulted_omitted("witness_set", &records::IdentityOccurrenceRevocation::witness_set),
        required("persist_row_hash", &records::IdentityOccurrenceRevocation::persist_row_hash));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::IdentityOccurrenceRevocation read_identity_occurrence_revocation(
    base::json::Reader& reader);
records::IdentityOccurrenceRevocation read_identity_occurrence_revocation_bytes(
    std::string_view bytes);
records::IdentityOccurrenceRevocation read_identity_occurrence_revocation(
    const base::json::Value& value);
void write_identity_occurrence_revocation(const records::IdentityOccurrenceRevocation& record,
                                          std::string& out);
std::string write_identity_occurrence_revocation(
    const records::IdentityOccurrenceRevocation& record);
base::json::Value identity_occurrence_revocation_value(
    const records::IdentityOccurrenceRevocation& record);
}  // namespace fenra::codecs
