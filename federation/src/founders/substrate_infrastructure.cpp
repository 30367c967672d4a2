// is_substrate_infrastructure_community (see substrate_infrastructure.hpp).

#include "fenra/federation/founders/substrate_infrastructure.hpp"

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::founders {

// Two conditions must both hold. The check on the community itself needs no directory and runs
// first; then the key record stored under the community's own key id must carry substrate_persist
// among its identity types. A missing record gives false.
bool is_substrate_infrastructure_community(const FederationDirectory& directory,
                                           const records::Community& community) {
  if (!roster::is_infrastructure(community)) return false;
  const std::optional<records::KeyRecord> record =
      directory.lookup_public_key(community.community_key_id);
  return record && records::identity_type_set_has(record->identity_type, "substrate_persist");
}

}  // namespace fenra::federation::founders
