#pragma once

// The JSON forms of a local-tier attestation request (LocalAttestationInput) and of the keyset
// cursor of the attestation lists (AttestationCursor).
//
// The request's envelope is read as an EnvelopeCore: an object only, even inside the request's
// array form, with its unnamed members kept. `cohort_scope` defaults to "self"; the subject list
// and the scope refuse null. The cursor codec carries any `version` text: the list operations
// refuse one other than "v1" themselves, by name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::LocalAttestationInput> =
    table<records::LocalAttestationInput>(
        "LocalAttestationInput",
        optional_omitted("attestation_id", &records::LocalAttestationInput::attestation_id),
        required("attesting_key_id", &records::LocalAttestationInput::attesting_key_id),
        optional_omitted("attested_key_id", &records::LocalAttestationInput::attested_key_id),
        required("attestation_type", &records::LocalAttestationInput::attestation_type),
        optional_omitted("weight", &records::LocalAttestationInput::weight),
        optional_omitted("expires_at", &records::LocalAttestationInput::expires_at),
        required("attestation_envelope", &records::LocalAttestationInput::attestation_envelope,
                 envelope_core_kind),
        defaulted("subject_key_ids", &records::LocalAttestationInput::subject_key_ids),
        defaulted("cohort_scope", &records::LocalAttestationInput::cohort_scope),
        optional_omitted("scrub_signature_classical",
                         &records::LocalAttestationInput::scrub_signature_classical),
        optional_omitted("scrub_signature_pqc",
                         &records::LocalAttestationInput::scrub_signature_pqc));

template <>
inline constexpr auto fields<records::AttestationCursor> = table<records::AttestationCursor>(
    "AttestationCursor", required("version", &records::AttestationCursor::version),
    required("last_asserted_at", &records::AttestationCursor::last_asserted_at),
    required("last_attestation_id", &records::AttestationCursor::last_attestation_id));

// A whole document: an object, or an array of seven to eleven elements. Throws json::ParseError.
records::LocalAttestationInput read_local_attestation_input_text(std::string_view text);
// A JSON array of requests, each read as the single form reads one; only white space may follow.
// Throws json::ParseError.
std::vector<records::LocalAttestationInput> read_local_attestation_inputs_text(
    std::string_view text);

// Cursor readers: an object or an array of three elements. The text readers throw
// json::ParseError (with a position), the value readers ValueReadError. The optional readers
// read JSON null as none (the first page).
records::AttestationCursor read_attestation_cursor(base::json::Reader& reader);
records::AttestationCursor read_attestation_cursor_text(std::string_view text);
records::AttestationCursor read_attestation_cursor(const base::json::Value& value);
std::optional<records::AttestationCursor> read_optional_attestation_cursor_text(
    std::string_view text);
std::optional<records::AttestationCursor> read_optional_attestation_cursor(
    const base::json::Value& value);

// Compact text, members in declaration order; a none cursor is written as null.
void write_attestation_cursor(const records::AttestationCursor& cursor, std::string& out);
std::string write_attestation_cursor(const records::AttestationCursor& cursor);
std::string write_optional_attestation_cursor(
    const std::optional<records::AttestationCursor>& cursor);

}  // namespace fenra::codecs
