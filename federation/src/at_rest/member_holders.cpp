#include "fenra/federation/at_rest/member_holders.hpp"

#include <optional>
#include <set>

#include "admission/principal.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation::at_rest {

std::vector<std::string> member_holder_keys(const FederationDirectory& directory,
                                            std::string_view member_key_id) {
  std::set<std::string> candidates;  // ascending, each once
  for (const records::IdentityOccurrence& o :
       directory.list_identity_occurrences_for(member_key_id)) {
    candidates.insert(o.occurrence_key_id);
  }
  for (const records::Attestation& row : directory.list_attestations_by(member_key_id)) {
    if (row.attestation_type == "delegates_to") candidates.insert(row.attested_key_id);
  }
  candidates.erase(std::string(member_key_id));

  std::vector<std::string> holders{std::string(member_key_id)};
  for (const std::string& candidate : candidates) {
    std::optional<std::string> owner;
    try {
      owner = admission::owner_of(directory, candidate);
    } catch (const records::FederationError& error) {
      if (error.get<records::federation_error::AmbiguousNodeOwner>() != nullptr) continue;
      throw;
    }
    if (owner && *owner == member_key_id) holders.push_back(candidate);
  }
  return holders;
}

}  // namespace fenra::federation::at_rest
