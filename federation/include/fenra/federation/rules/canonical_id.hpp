#pragma once

// The shape every subject id of an attestation must have: a plain key id, or a canonical content
// id "canonical:sha256:" followed by 64 lower-case hexadecimal digits. Stored and received rows
// are checked with upper case tolerated (a key id of older rows may carry capitals); what this
// node signs itself is checked without.
//
// Pure; reads no store. Throws the invalid-argument FederationError for the first element that
// fails, naming the reason and the element.

#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation::rules {

void validate_canonical_id(const std::vector<std::string>& subject_key_ids,
                           bool tolerate_uppercase);

}  // namespace fenra::federation::rules
