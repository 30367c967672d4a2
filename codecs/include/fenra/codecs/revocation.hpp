#pragma once

// The JSON form of a revocation (a `federation_revocations` row) and of its wrapper
// SignedRevocation. The row hash is computed over the value form, so the omission rules are part
// of what is hashed: `observed_region` is left out when it is exactly "us", the optionals when
// none. A revocation in region "us" without a history bound hashes the same as one whose producer
// never set those fields.
//
// The codec carries values and checks none of their contents (ids, the digest, region words,
// hashes, signatures).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/record_forms.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::codecs {

inline constexpr std::string_view kDefaultObservedRegion = "us";

template <>
inline constexpr auto fields<records::Revocation> = table<records::Revocation>(
    "Revocation", required("revocation_id", &records::Revocation::revocation_id),
    optional_omitted("revoked_key_id", &records::Revocation::revoked_key_id),
    required("revoked_key_sha256_ed25519_raw",
             &records::Revocation::revoked_key_sha256_ed25519_raw),
    required("revoking_key_id", &records::Revocation::revoking_key_id),
    optional_omitted("reason", &records::Revocation::reason),
    required("revoked_at", &records::Revocation::revoked_at),
    required("effective_at", &records::Revocation::effective_at),
    // Null here is a value of its own, kept and written back.
    required("revocation_envelope", &records::Revocation::revocation_envelope),
    required("original_content_hash", &records::Revocation::original_content_hash),
    required("scrub_signature_classical", &records::Revocation::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::Revocation::scrub_signature_pqc),
    required("scrub_key_id", &records::Revocation::scrub_key_id),
    required("scrub_timestamp", &records::Revocation::scrub_timestamp),
    optional_omitted("pqc_completed_at", &records::Revocation::pqc_completed_at),
    defaulted_omitted("observed_region", &records::Revocation::observed_region,
                      DefaultText{kDefaultObservedRegion}),
    optional_omitted("revoked_after", &records::Revocation::revoked_after),
    required("persist_row_hash", &records::Revocation::persist_row_hash));

template <>
inline constexpr auto fields<records::SignedRevocation> = table<records::SignedRevocation>(
    "SignedRevocation", required("revocation", &records::SignedRevocation::revocation));

// Readers. All accept the object and the array form and throw json::ParseError (with a
// position). The Reader overloads read one record where `reader` stands; the others read a whole
// document (only whitespace may follow). The byte readers check that every string is UTF-8.
records::Revocation read_revocation(base::json::Reader& reader);
records::Revocation read_revocation_text(std::string_view text);
records::Revocation read_revocation_bytes(std::span<const std::uint8_t> bytes);
records::Revocation read_revocation_bytes(std::string_view bytes);

records::SignedRevocation read_signed_revocation(base::json::Reader& reader);
records::SignedRevocation read_signed_revocation_text(std::string_view text);
records::SignedRevocation read_signed_revocation_bytes(std::span<const std::uint8_t> bytes);
records::SignedRevocation read_signed_revocation_bytes(std::string_view bytes);

// A JSON array of revocations; the empty list is `[]`.
std::vector<records::Revocation> read_revocation_list_text(std::string_view text);
std::vector<records::Revocation> read_revocation_list_bytes(std::string_view bytes);

// Writers: compact text with members in table order (appended to `out`), and a value tree (its
// members ordered by key), the form the row hash is computed over. None fails.
void write_revocation(const records::Revocation& revocation, std::string& out);
std::string write_revocation(const records::Revocation& revocation);
base::json::Value revocation_value(const records::Revocation& revocation);

void write_signed_revocation(const records::SignedRevocation& signed_revocation, std::string& out);
std::string write_signed_revocation(const records::SignedRevocation& signed_revocation);

std::string write_revocation_list(const std::vector<records::Revocation>& revocations);

}  // namespace fenra::codecs
