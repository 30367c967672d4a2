#pragma once

// The last step of attestations_binding_content in the relational stores: their SQL widens the
// candidates (a coarse text match), and only the rows whose envelope binds the content, as
// federation::rules::envelope_binds_content decides, are the answer, in the order read.

#include <string_view>
#include <vector>

#include "fenra/records/attestation.hpp"

namespace fenra::store {

std::vector<records::Attestation> rows_binding_content(std::vector<records::Attestation> citing,
                                                       std::string_view content_hash);

}  // namespace fenra::store
