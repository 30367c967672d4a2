#pragma once

// The JSON form of a key record (a `federation_keys` row). Its bytes are part of the format:
// other records embed them and the row hash is computed over the value form, so the member order
// and the omission rules below are fixed, not a matter of style.
//
// The codec carries values and checks none of their contents (key lengths, base64, hex, the
// algorithm and identity-type words are judged at admission).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/scrub_sig.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::KeyRecord> = table<records::KeyRecord>(
    "KeyRecord", required("key_id", &records::KeyRecord::key_id),
    required("pubkey_ed25519_base64", &records::KeyRecord::pubkey_ed25519_base64),
    optional_omitted("pubkey_ml_dsa_65_base64", &records::KeyRecord::pubkey_ml_dsa_65_base64),
    required("algorithm", &records::KeyRecord::algorithm),
    required("identity_type", &records::KeyRecord::identity_type),
    required("identity_ref", &records::KeyRecord::identity_ref),
    required("valid_from", &records::KeyRecord::valid_from),
    optional_omitted("valid_until", &records::KeyRecord::valid_until),
    // Null here is a value of its own, kept and written back.
    required("registration_envelope", &records::KeyRecord::registration_envelope),
    required("original_content_hash", &records::KeyRecord::original_content_hash),
    required("scrub_signature_classical", &records::KeyRecord::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::KeyRecord::scrub_signature_pqc),
    required("scrub_key_id", &records::KeyRecord::scrub_key_id),
    required("scrub_timestamp", &records::KeyRecord::scrub_timestamp),
    optional_omitted("pqc_completed_at", &records::KeyRecord::pqc_completed_at),
    required("persist_row_hash", &records::KeyRecord::persist_row_hash),
    defaulted("roles", &records::KeyRecord::roles),
    optional_omitted("attestation_evidence", &records::KeyRecord::attestation_evidence),
    optional_omitted("consent_role", &records::KeyRecord::consent_role),
    defaulted_omitted("additional_scrubs", &records::KeyRecord::additional_scrubs));

// Readers. All accept the same forms (object or array) and the same rules; the text and byte
// readers throw json::ParseError (with a position), the value reader ValueReadError.
//
// One key record from where `reader` stands, leaving the rest of the input to the caller (for
// records that embed one).
records::KeyRecord read_key_record(base::json::Reader& reader);
// A whole document: only whitespace may follow the record. Bytes are checked to be UTF-8.
records::KeyRecord read_key_record_text(std::string_view text);
records::KeyRecord read_key_record_bytes(std::span<const std::uint8_t> bytes);
records::KeyRecord read_key_record_bytes(std::string_view bytes);
records::KeyRecord read_key_record(const base::json::Value& value);

// Writers: compact text with members in table order (appended to `out`), and a value tree (its
// members ordered by key). Neither fails on a record the readers produce.
void write_key_record(const records::KeyRecord& record, std::string& out);
std::string write_key_record(const records::KeyRecord& record);
base::json::Value key_record_value(const records::KeyRecord& record);

}  // namespace fenra::codecs
