/*
 * Keeps the citing attestations whose envelope binds the content hash, in their given order, by
 * moving them out of the list passed by value.
 */
#include "fenra/store/common/binding_content.hpp"

#include <utility>

#include "fenra/federation/rules/content_binding.hpp"

namespace fenra::store {

std::vector<records::Attestation> rows_binding_content(std::vector<records::Attestation> citing,
                                                       std::string_view content_hash) {
  std::vector<records::Attestation> binding;
  for (records::Attestation& row : citing) {
    if (federation::rules::envelope_binds_content(row.attestation_envelope, content_hash)) {
      binding.push_back(std::move(row));
    }
  }
  return binding;
}

}  // namespace fenra::store
