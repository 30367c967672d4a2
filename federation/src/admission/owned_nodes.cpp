#include "fenra/federation/admission/owned_nodes.hpp"

#include <optional>
#include <set>

#include "admission/steward_binding.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

std::vector<std::string> nodes_owned_by(const FederationDirectory& directory,
                                        std::string_view user_key_id) {
  // The user's own rows are read once: they name the candidates, and they are the rows the
  // forward resolution of each candidate would list again to see whether the user retracted
  // the binding.
  const std::vector<records::Attestation> issued = directory.list_attestations_by(user_key_id);
  std::set<std::string> candidates;  // ascending by bytes, each resolved once
  for (const records::Attestation& row : issued) {
    if (row.attestation_type == "delegates_to" && !row.attested_key_id.empty() &&
        is_owner_binding_envelope(row.attestation_envelope)) {
      candidates.insert(row.attested_key_id);
    }
  }
  const IssuedRows known{user_key_id, &issued};
  std::vector<std::string> owned;
  for (const std::string& candidate : candidates) {
    // owner_of of the candidate: its single live owner. Several live owners make the node
    // nobody's, so it is on no list.
    const std::set<std::string> owners =
        resolve_steward_bindings(directory, candidate, /*owner_bindings_only=*/true, known);
    if (owners.size() == 1 && *owners.begin() == user_key_id) owned.push_back(candidate);
  }
  return owned;
}

}  // namespace fenra::federation::admission
