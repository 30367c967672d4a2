// The interface's own body of `delegations_to`: the stored `delegates_to` edges that end at a
// key, the reverse of the outward delegation walk. One read; the type is compared whole, byte
// for byte, and a row delivered twice is kept at its first place. Expiry, withdrawal and scope
// are not looked at: what the read delivers decides.

#include <set>
#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {

std::vector<records::Attestation> FederationDirectory::delegations_to(
    std::string_view key_id) const {
  std::vector<records::Attestation> rows = list_attestations_for(key_id);
  std::set<std::string, std::less<>> kept_ids;
  std::vector<records::Attestation> kept;
  for (records::Attestation& row : rows) {
    if (row.attestation_type != "delegates_to") continue;
    if (!kept_ids.insert(row.attestation_id).second) continue;
    kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace fenra::federation
