#pragma once

// The JSON form of an emission request (EmitAttestationInput), as a host hands it to the
// engine's emit doors. The envelope is read as an EnvelopeCore (an object only, its unnamed
// members kept); `cohort_scope` defaults to "federation", the tier these rows are emitted at;
// members the form does not name are skipped. The codec checks shapes only: the cohort scope
// word, the instants inside the envelope and a non-finite weight are judged when the row is
// stamped and assembled.

#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/record_forms.hpp"
#include "fenra/records/emit_attestation_input.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::EmitAttestationInput> = table<records::EmitAttestationInput>(
    "EmitAttestationInput",
    required("attestation_type", &records::EmitAttestationInput::attestation_type),
    optional_omitted("attested_key_id", &records::EmitAttestationInput::attested_key_id),
    required("attestation_envelope", &records::EmitAttestationInput::attestation_envelope,
             envelope_core_kind),
    optional_omitted("expires_at", &records::EmitAttestationInput::expires_at),
    optional_omitted("weight", &records::EmitAttestationInput::weight),
    defaulted_omitted("cohort_scope", &records::EmitAttestationInput::cohort_scope,
                      DefaultText{"federation"}),
    defaulted("subject_key_ids", &records::EmitAttestationInput::subject_key_ids));

// A whole document (only whitespace may follow); throws json::ParseError with a position.
records::EmitAttestationInput read_emit_attestation_input_text(std::string_view text);

}  // namespace fenra::codecs
