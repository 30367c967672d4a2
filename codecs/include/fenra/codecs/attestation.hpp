#pragma once

// The JSON form of an attestation (a `federation_attestations` row) and of its replicable
// wrapper SignedAttestation. The row hash is computed over the value form, so the omission rules
// are part of what is hashed: `cohort_scope` and `tier` are left out when they are exactly
// "federation", the lists when empty, the optionals when none. A record that spells out those
// defaults therefore hashes the same as one that leaves them out.
//
// The codec carries values and checks none of their contents (ids, vocabulary words, hashes,
// signatures, the admission-rule number beyond its u8 width).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/record_forms.hpp"
#include "fenra/codecs/scrub_sig.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::codecs {

inline constexpr std::string_view kFederationWord = "federation";

template <>
inline constexpr auto fields<records::Attestation> = table<records::Attestation>(
    "Attestation", required("attestation_id", &records::Attestation::attestation_id),
    required("attesting_key_id", &records::Attestation::attesting_key_id),
    required("attested_key_id", &records::Attestation::attested_key_id),
    required("attestation_type", &records::Attestation::attestation_type),
    optional_omitted("weight", &records::Attestation::weight),
    required("asserted_at", &records::Attestation::asserted_at),
    optional_omitted("expires_at", &records::Attestation::expires_at),
    // Null here is a value of its own, kept and written back.
    required("attestation_envelope", &records::Attestation::attestation_envelope),
    required("original_content_hash", &records::Attestation::original_content_hash),
    required("scrub_signature_classical", &records::Attestation::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::Attestation::scrub_signature_pqc),
    required("scrub_key_id", &records::Attestation::scrub_key_id),
    required("scrub_timestamp", &records::Attestation::scrub_timestamp),
    optional_omitted("pqc_completed_at", &records::Attestation::pqc_completed_at),
    required("persist_row_hash", &records::Attestation::persist_row_hash),
    defaulted_omitted("subject_key_ids", &records::Attestation::subject_key_ids),
    optional_omitted("withdraws_admission_rule", &records::Attestation::withdraws_admission_rule),
    defaulted_omitted("cohort_scope", &records::Attestation::cohort_scope,
                      DefaultText{kFederationWord}),
    defaulted_omitted("tier", &records::Attestation::tier, DefaultText{kFederationWord}),
    optional_omitted("promoted_at", &records::Attestation::promoted_at),
    defaulted_omitted("additional_scrubs", &records::Attestation::additional_scrubs));

template <>
inline constexpr auto fields<records::SignedAttestation> = table<records::SignedAttestation>(
    "SignedAttestation", required("attestation", &records::SignedAttestation::attestation));

// Readers. All accept the object and the array form; the text and byte readers throw
// json::ParseError (with a position), the value reader ValueReadError. The Reader overloads read
// one record where `reader` stands; the others read a whole document (only whitespace may
// follow). The byte readers check that every string is UTF-8.
records::Attestation read_attestation(base::json::Reader& reader);
records::Attestation read_attestation_text(std::string_view text);
records::Attestation read_attestation_bytes(std::span<const std::uint8_t> bytes);
records::Attestation read_attestation_bytes(std::string_view bytes);
records::Attestation read_attestation(const base::json::Value& value);

records::SignedAttestation read_signed_attestation(base::json::Reader& reader);
records::SignedAttestation read_signed_attestation_text(std::string_view text);
records::SignedAttestation read_signed_attestation_bytes(std::span<const std::uint8_t> bytes);
records::SignedAttestation read_signed_attestation_bytes(std::string_view bytes);

// A JSON array of attestations (a page's `items`).
std::vector<records::Attestation> read_attestation_list_text(std::string_view text);
std::vector<records::Attestation> read_attestation_list_bytes(std::string_view bytes);

// Writers: compact text with members in table order (appended to `out`), and a value tree (its
// members ordered by key). A non-finite weight is written as null. None fails.
void write_attestation(const records::Attestation& attestation, std::string& out);
std::string write_attestation(const records::Attestation& attestation);
base::json::Value attestation_value(const records::Attestation& attestation);

void write_signed_attestation(const records::SignedAttestation& signed_attestation,
                              std::string& out);
std::string write_signed_attestation(const records::SignedAttestation& signed_attestation);
base::json::Value signed_attestation_value(const records::SignedAttestation& signed_attestation);

std::string write_attestation_list(const std::vector<records::Attestation>& attestations);
base::json::Value attestation_list_value(const std::vector<records::Attestation>& attestations);

}  // namespace fenra::codecs
