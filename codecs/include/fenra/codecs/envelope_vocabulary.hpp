#pragma once

// The envelope vocabulary manifest: the machine-readable list of the attestation envelope's
// known member names (the members EnvelopeCore reads), the members of its `row` mirror and the
// consent state prefixes. Every processor of the federation pins it by its digest.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::codecs {

// {"contract":"attestation_envelope_vocabulary","version":1,"universal_paths":[22 names],
//  "row_members":[7 names],"consent_dimension_prefixes":[3 prefixes]}. A fresh value per call.
base::json::Value envelope_vocabulary_manifest();

// records::contract_manifest_digest of the manifest above.
std::string envelope_vocabulary_digest();

}  // namespace fenra::codecs
