#include "fenra/federation/admission/owned_nodes.hpp"

#include <optional>
#include <set>

#include "admission/principal.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

std::vector<std::string> nodes_owned_by(const FederationDirectory& directory,
                                        std::string_view user_key_id) {
  std::set<std::string> candidates;  // ascending by bytes, each resolved once
  for (const records::Attestation& row : directory.list_attestations_by(user_key_id)) {
    if (row.attestation_type == "delegates_to" && !row.attested_key_id.empty() &&
        is_owner_binding_envelope(row.attestation_envelope)) {
      candidates.insert(row.attested_key_id);
    }
  }
  std::vector<std::string> owned;
  for (const std::string& candidate : candidates) {
    std::optional<std::string> owner;
    try {
      owner = owner_of(directory, candidate);
    } catch (const records::FederationError& error) {
      if (error.kind() != records::FederationError::Kind::AmbiguousNodeOwner) throw;
      continue;  // several live owners: the node belongs to nobody's list
    }
    if (owner && *owner == user_key_id) owned.push_back(candidate);
  }
  return owned;
}

}  // namespace fenra::federation::admission
