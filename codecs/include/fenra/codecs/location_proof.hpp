#pragma once

// The JSON form of a location proof and its signed wrapper. `attestation_evidence` is an array
// of byte values (0 to 255), not base64; none is left out, empty is written as []. In the
// wrapper only `location_proof` is required: absent signer and classical signature read as the
// empty text (null is refused) and are always written.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/location_proof.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::LocationProof> = table<records::LocationProof>(
    "LocationProof", required("subject_key_id", &records::LocationProof::subject_key_id),
    required("cell_id", &records::LocationProof::cell_id),
    required("cell_resolution", &records::LocationProof::cell_resolution),
    required("asserted_at", &records::LocationProof::asserted_at),
    optional_omitted("valid_until", &records::LocationProof::valid_until),
    optional_omitted("attestation_evidence", &records::LocationProof::attestation_evidence),
    optional_omitted("withdrawn_at", &records::LocationProof::withdrawn_at),
    required("persist_row_hash", &records::LocationProof::persist_row_hash));

template <>
inline constexpr auto fields<records::SignedLocationProof> = table<records::SignedLocationProof>(
    "SignedLocationProof",
    required("location_proof", &records::SignedLocationProof::location_proof),
    defaulted("authority_key_id", &records::SignedLocationProof::authority_key_id),
    defaulted("scrub_signature_classical",
              &records::SignedLocationProof::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::SignedLocationProof::scrub_signature_pqc));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::LocationProof read_location_proof(base::json::Reader& reader);
records::LocationProof read_location_proof_bytes(std::string_view bytes);
records::LocationProof read_location_proof(const base::json::Value& value);
void write_location_proof(const records::LocationProof& record, std::string& out);
std::string write_location_proof(const records::LocationProof& record);
base::json::Value location_proof_value(const records::LocationProof& record);

records::SignedLocationProof read_signed_location_proof(base::json::Reader& reader);
records::SignedLocationProof read_signed_location_proof_bytes(std::string_view bytes);
records::SignedLocationProof read_signed_location_proof(const base::json::Value& value);
void write_signed_location_proof(const records::SignedLocationProof& record, std::string& out);
std::string write_signed_location_proof(const records::SignedLocationProof& record);
base::json::Value signed_location_proof_value(const records::SignedLocationProof& record);
}  // namespace fenra::codecs
