/*
 * Refuses a new family or community record unless each founding member it names is covered by its
 * signers, directly or through the key that admission::resolve_principal returns. The two public
 * checks copy the member key ids out of the offered record, gather its authority and cosigners
 * with signers_of, and hand both lists to check_founding_members_signed, which throws at the first
 * member left uncovered.
 */
#include "fenra/federation/governance/founding_members.hpp"

#include <set>

#include "admission/principal.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::governance {

namespace {

template <class Signed>
std::vector<std::string> signers_of(const Signed& offered) {
  std::vector<std::string> signers;
  signers.reserve(offered.cosignatures.size() + 1);
  // The authority is a signer like the cosigners, hence the extra slot reserved above.
  signers.push_back(offered.authority_key_id);
  for (const records::RosterCosignature& cosignature : offered.cosignatures) {
    signers.push_back(cosignature.authority_key_id);
  }
  return signers;
}

}  // namespace

void check_founding_members_signed(const FederationDirectory& directory,
                                   std::string_view group_key_id,
                                   const std::vector<std::string>& signer_key_ids,
                                   const std::vector<std::string>& founding_member_key_ids) {
  // A signer stands under two ids, its own and its principal's, so the roster may name either one.
  std::set<std::string, std::less<>> accepted;
  for (const std::string& signer : signer_key_ids) {
    accepted.insert(signer);
    accepted.insert(admission::resolve_principal(directory, signer));
  }
  for (const std::string& member : founding_member_key_ids) {
    if (accepted.contains(member)) continue;
    // Meets a member and a signer at a shared principal: signer k1 and member k2, both resolving
    // to P, match at P although neither id equals the other.
    if (accepted.contains(admission::resolve_principal(directory, member))) continue;
    throw records::FederationError(records::federation_error::MembershipAcceptanceRefused{
        std::string(group_key_id), member, "membership_founding_member_unsigned"});
  }
}

void check_founding_family_members(const FederationDirectory& directory,
                                   const records::SignedFamily& offered) {
  std::vector<std::string> members;
  members.reserve(offered.family.members.size());
  for (const records::FamilyMember& member : offered.family.members) {
    members.push_back(member.key_id);
  }
  check_founding_members_signed(directory, offered.family.family_key_id, signers_of(offered),
                                members);
}

void check_founding_community_members(const FederationDirectory& directory,
                                      const records::SignedCommunity& offered) {
  std::vector<std::string> members;
  members.reserve(offered.community.members.size());
  for (const records::CommunityMember& member : offered.community.members) {
    members.push_back(member.key_id);
  }
  check_founding_members_signed(directory, offered.community.community_key_id, signers_of(offered),
                                members);
}

}  // namespace fenra::federation::governance
