/*
 * Applies a signed family received through replication. The work ends early if the envelope is
 * already held or is taken as an amendment; otherwise the family is stored as a founding one.
 */
#include "fenra/store/common/family_apply.hpp"

#include <optional>

#include "fenra/federation/family/replicated_family_amendment.hpp"
#include "fenra/federation/family/signed_family_ingest.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/governance/founding_members.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store {

std::string family_record_key(std::string_view family_key_id) {
  return wire_record_key({{"family_key_id", family_key_id}});
}

void put_replicated_family(const federation::FederationDirectory& directory,
                           const records::SignedFamily& offered,
                           const FamilyFoundingWrites& writes) {
  namespace policy = federation::replication_policy;
  if (policy::settle_if_held(directory, policy::EnvelopeKind::Family, offered) ==
      policy::Settlement::held) {
    return;
  }

  federation::family::ingest_signed_family(directory, offered);
  if (federation::family::apply_replicated_family_amendment(directory, offered)) return;

  // Reached only when no amendment was applied. The member check comes before the founding writes,
  // so a throw there leaves the family, its signature and the wire index without them.
  federation::governance::check_founding_family_members(directory, offered);
  directory.put_family_local(offered.family);
  writes.store_authority_signature(offered);
  writes.refresh_wire_index(offered.family.family_key_id);
}

}  // namespace fenra::store
