#pragma once

// Nobody is a founding member of a group on someone else's word: every member a founding row
// lists must have signed that row, itself or through the party it acts for. The signers are the
// row's signing key and its co-signers; each signer also stands for its principal, so a device
// signing for its owner covers the owner, and a member whose principal signed is covered too.
//
// Reads only (admission::resolve_principal, one key at a time: the identity a key is an
// occurrence of, else its owner by owner binding); a failing resolution propagates unchanged.
// Threads: the caller's.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/community.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::governance {

// Returns when every founding member (in order) has signed; otherwise throws FederationError
// MembershipAcceptanceRefused (group, the first unsigned member,
// "membership_founding_member_unsigned").
void check_founding_members_signed(const FederationDirectory& directory,
                                   std::string_view group_key_id,
                                   const std::vector<std::string>& signer_key_ids,
                                   const std::vector<std::string>& founding_member_key_ids);

// The founding check of a family row offered for first admission: its members against its
// signers (authority_key_id, then each co-signer).
void check_founding_family_members(const FederationDirectory& directory,
                                   const records::SignedFamily& offered);

// The same for a community row.
void check_founding_community_members(const FederationDirectory& directory,
                                      const records::SignedCommunity& offered);

}  // namespace fenra::federation::governance
