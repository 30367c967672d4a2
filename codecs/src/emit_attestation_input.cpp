/*
 * Reads one record from text through the shared document walk, steered by that record's field
 * table.
 */
#include "fenra/codecs/emit_attestation_input.hpp"

#include "fenra/codecs/detail/record_forms_walk.hpp"

namespace fenra::codecs {

records::EmitAttestationInput read_emit_attestation_input_text(std::string_view text) {
  return detail::read_document(text, fields<records::EmitAttestationInput>, false);
}

}  // namespace fenra::codecs
