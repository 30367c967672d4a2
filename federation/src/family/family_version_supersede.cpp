/*
 * Checks a new signed version of a family and hands it to the directory to replace the held one.
 * Checks run from the protocol's shape through ingest, dissolution, membership and authority, each
 * throwing on refusal, so the directory is asked to write only after the last has passed.
 */
#include "fenra/federation/family/family_version_supersede.hpp"

#include <set>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/federation/accord/accord_recovery.hpp"
#include "fenra/federation/accord/accord_roster_change.hpp"
#include "fenra/federation/family/signed_family_ingest.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/acceptance.hpp"
#include "fenra/federation/membership/family_dissolution.hpp"
#include "fenra/federation/roster/group_version_authority.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation::family {

using records::FederationError;

// A family the directory does not hold passes, since there is no row that could be dissolved.
void refuse_dissolved_family(const FederationDirectory& directory, std::string_view family_key_id) {
  if (const std::optional<records::Family> held = directory.lookup_family(family_key_id)) {
    membership::ensure_family_not_dissolved(*held);
  }
}

std::uint32_t supersede_family_version(const FederationDirectory& directory,
                                       const records::SignedFamily& version,
                                       const std::optional<base::json::Value>& authorization) {
  const records::Family& family = version.family;
  // No directory read before the protocol is known to be canonical.
  if (!rules::is_valid_consensus_protocol(family.consensus_protocol)) {
    throw FederationError(
        records::federation_error::ConsensusProtocolMalformed{family.consensus_protocol});
  }
  ingest_signed_family(directory, version);
  // Only the held row counts: a version that itself dissolves the family passes.
  refuse_dissolved_family(directory, family.family_key_id);

  // Starts from the group's own member keys. The two accord checks below can widen the set by the
  // keys they seat, and nothing else can.
  std::set<std::string> allowed =
      membership::group_member_key_set(directory, true, family.family_key_id);
  if (std::optional<std::string> seated = accord::verify_accord_recovery(directory, version)) {
    allowed.insert(std::move(*seated));
  }
  if (auto seated = accord::verify_accord_roster_change(directory, version)) {
    allowed.insert(seated->begin(), seated->end());
  }
  // With A and B allowed, a version listing A and C is refused for C. One listing only A passes
  // here, because the loop looks at the members the version names and not at those it drops.
  for (const records::FamilyMember& member : family.members) {
    if (allowed.contains(member.key_id)) continue;
    throw FederationError(records::federation_error::MembershipAcceptanceRefused{
        family.family_key_id, member.key_id, "membership_supersede_cannot_add"});
  }

  roster::check_group_version_authority(family, directory, base::Instant::now());

  base::json::Value snapshot;
  try {
    snapshot = codecs::signed_family_value(version);
  } catch (const base::Error& error) {
    // A version that cannot be serialised is reported as a backend error, and nothing has been
    // written at that point.
    throw FederationError::backend(std::string("supersede_family snapshot serialize: ") +
                                   error.what());
  }
  return directory.supersede_group_row(records::Cohort::family, snapshot, authorization);
}

}  // namespace fenra::federation::family
