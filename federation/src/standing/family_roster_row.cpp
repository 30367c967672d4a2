/*
 * Judges a change to a family's roster against the family row in the directory. It gathers the
 * row's members, policy and effective revocations, together with the candidate and the signers,
 * into one RosterChange and passes that to judge_roster_change. Nothing is returned, so a refusal
 * made here reaches the caller as an exception.
 */
#include "fenra/federation/standing/family_roster_row.hpp"

#include <optional>
#include <string>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/acceptance.hpp"
#include "fenra/federation/roster/roster_event_authority.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::standing {

void replicated_roster_verdict(const FederationDirectory& directory,
                               std::string_view family_key_id,
                               const records::RosterMember& member,
                               const roster::KeySet& signer_key_ids, const base::Instant& at,
                               bool is_revocation) {
  const std::optional<records::Family> family = directory.lookup_family(family_key_id);
  // An unknown family ends the check without a verdict, not with an error.
  if (!family) return;
  // The dissolution instant is not compared with at, so a change dated before it is refused too.
  if (family->dissolved_at) {
    throw records::FederationError(
        records::federation_error::GroupDissolved{family->family_key_id, *family->dissolved_at});
  }
  const roster::RosterGovernance& governance = governance::standard_roster_governance();
  membership::RosterChange change;
  change.events = roster::effective_family_revocations(directory, *family, governance);
  change.cohort = "family";
  change.group_key_id = std::string(family_key_id);
  // The primary is the first key in the set's iteration order; with no signers the field keeps its
  // default.
  if (!signer_key_ids.empty()) change.primary = *signer_key_ids.begin();
  change.members = roster::roster_members_of(*family);
  change.policy = roster::family_policy(*family);
  change.candidate = member;
  change.signers = signer_key_ids;
  change.effective_at = at;
  change.is_removal = is_revocation;
  membership::judge_roster_change(directory, change);
}

}  // namespace fenra::federation::standing
