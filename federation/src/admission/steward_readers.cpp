// nodes_stewarded_by (see steward_readers.hpp); the other readers live beside the binding rules
// in steward_binding.cpp and principal.cpp.

#include "fenra/federation/admission/steward_readers.hpp"

#include <algorithm>
#include <set>

#include "admission/principal.hpp"
#include "admission/steward_binding.hpp"

namespace fenra::federation::admission {

std::vector<std::string> nodes_stewarded_by(const FederationDirectory& directory,
                                            std::string_view steward_user_key_id) {
  // Every way the user can steward-bind a key (self, occurrence, delegation) makes that key one
  // of these candidates, so deciding each by the forward rule gives the exact inverse.
  std::set<std::string, std::less<>> candidates;
  candidates.emplace(steward_user_key_id);
  for (const records::Attestation& edge : directory.list_attestations_by(steward_user_key_id)) {
    if (edge.attestation_type == "delegates_to") candidates.insert(edge.attested_key_id);
  }
  for (const records::IdentityOccurrence& occurrence :
       directory.list_identity_occurrences_for(steward_user_key_id)) {
    candidates.insert(occurrence.occurrence_key_id);
  }
  std::vector<std::string> stewarded;
  for (const std::string& candidate : candidates) {
    const std::vector<std::string> stewards = steward_bindings_of(directory, candidate);
    if (std::binary_search(stewards.begin(), stewards.end(), steward_user_key_id)) {
      stewarded.push_back(candidate);
    }
  }
  return stewarded;
}

}  // namespace fenra::federation::admission
