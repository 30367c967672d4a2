#pragma once

// The JSON forms of the attestation envelope's typed view (EnvelopeCore), of its `scope`
// (ScopeSet) and of the row mirror under its `row` member (RowMirror).
//
// An envelope is an object, never an array, and keeps every member it does not name; a row
// mirror is an object or an array of six or seven elements and refuses every member it does not
// name. Neither has a fields<> table: a record that nests one names envelope_core_kind or
// row_mirror_kind, so that it cannot be read by the plain nested-record rules by mistake.
//
// The codec checks shapes only; the rules that read the members give them meaning.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/record_forms.hpp"
#include "fenra/records/envelope_core.hpp"

namespace fenra::codecs {

inline constexpr auto row_mirror_fields = table<records::RowMirror>(
    "RowMirror", required("attestation_id", &records::RowMirror::attestation_id),
    required("attesting_key_id", &records::RowMirror::attesting_key_id),
    required("attestation_type", &records::RowMirror::attestation_type),
    required("attested_key_id", &records::RowMirror::attested_key_id),
    defaulted("subject_key_ids", &records::RowMirror::subject_key_ids),
    required("cohort_scope", &records::RowMirror::cohort_scope),
    optional_omitted("weight", &records::RowMirror::weight, NumberText{}));

inline constexpr auto row_mirror_kind = closed_record(row_mirror_fields);

inline constexpr auto scope_set_kind = either("ScopeSet", Text{}, list_of(Text{}));

inline constexpr auto envelope_core_fields = table<records::EnvelopeCore>(
    "EnvelopeCore", optional_omitted("dimension", &records::EnvelopeCore::dimension),
    optional_omitted("references_attestation_id",
                     &records::EnvelopeCore::references_attestation_id),
    optional_omitted("scope", &records::EnvelopeCore::scope, scope_set_kind),
    optional_omitted("pre_rotation_commitment", &records::EnvelopeCore::pre_rotation_commitment),
    optional_omitted("recovers", &records::EnvelopeCore::recovers),
    optional_omitted("successor_keys", &records::EnvelopeCore::successor_keys),
    optional_omitted("withdrawal_reason", &records::EnvelopeCore::withdrawal_reason),
    optional_omitted("consent_supersedes", &records::EnvelopeCore::consent_supersedes),
    optional_omitted("delivery_mode", &records::EnvelopeCore::delivery_mode),
    optional_omitted("deletion_window", &records::EnvelopeCore::deletion_window),
    optional_omitted("listed", &records::EnvelopeCore::listed),
    optional_omitted("media", &records::EnvelopeCore::media),
    optional_omitted("asserted_at", &records::EnvelopeCore::asserted_at),
    optional_omitted("expires_at", &records::EnvelopeCore::expires_at),
    optional_omitted("widened_at", &records::EnvelopeCore::widened_at),
    optional_omitted("row", &records::EnvelopeCore::row, row_mirror_kind),
    optional_omitted("accord_root", &records::EnvelopeCore::accord_root),
    optional_omitted("attach_window_secs", &records::EnvelopeCore::attach_window_secs),
    optional_omitted("witness_cadence_secs", &records::EnvelopeCore::witness_cadence_secs),
    optional_omitted("witness_quorum", &records::EnvelopeCore::witness_quorum),
    optional_omitted("attached_head_digest", &records::EnvelopeCore::attached_head_digest),
    optional_omitted("recovery_commitments", &records::EnvelopeCore::recovery_commitments));

inline constexpr auto envelope_core_kind =
    open_record(envelope_core_fields, &records::EnvelopeCore::extra);

// Readers. The text readers throw json::ParseError (with a position), the value readers
// ValueReadError. The reader overloads read one record where `reader` stands and leave the rest
// of the input to the caller; the _text ones read a whole document.
records::EnvelopeCore read_envelope_core(base::json::Reader& reader);
records::EnvelopeCore read_envelope_core_text(std::string_view text);
records::EnvelopeCore read_envelope_core(const base::json::Value& value);

records::RowMirror read_row_mirror(base::json::Reader& reader);
records::RowMirror read_row_mirror_text(std::string_view text);
records::RowMirror read_row_mirror(const base::json::Value& value);

// Writers: a value tree (members in key order). An envelope's kept members come back with
// their values as read. Neither fails.
base::json::Value envelope_core_value(const records::EnvelopeCore& envelope);
base::json::Value row_mirror_value(const records::RowMirror& mirror);

}  // namespace fenra::codecs
