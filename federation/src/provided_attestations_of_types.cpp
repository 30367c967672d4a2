// The interface's own body of `list_attestations_for_of_types`: the rows `list_attestations_for`
// answers for the key, kept when their type is one of `attestation_types`, in its order. The
// stores replace it with a read that never fetches the other rows (a node's own listing grows
// with every setting it writes); an implementor without one still answers the same rows.

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {

std::vector<records::Attestation> FederationDirectory::list_attestations_for_of_types(
    std::string_view key_id, const std::vector<std::string>& attestation_types) const {
  if (attestation_types.empty()) return {};
  std::vector<records::Attestation> rows = list_attestations_for(key_id);
  std::erase_if(rows, [&](const records::Attestation& row) {
    return std::find(attestation_types.begin(), attestation_types.end(),
                     row.attestation_type) == attestation_types.end();
  });
  return rows;
}

}  // namespace fenra::federation
