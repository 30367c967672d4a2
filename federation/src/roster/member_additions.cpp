/*
 * Adds a member to a family or community by building a membership widening, attaching the supplied
 * signatures and handing it to the directory. Before that, the request is compared with the stored
 * widenings and with the roster folded at the joining instant. Both functions return true only
 * when a new widening went in, and both throw for an unknown group.
 */
#include "fenra/federation/roster/member_additions.hpp"

#include <algorithm>
#include <string>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::federation::roster {
namespace {

// The stored key of the widening plane within one group: member and exact effective_at.
template <typename Widening>
bool same_widening(const Widening& stored, const Widening& fresh) {
  // The role takes no part: the same member at the same instant is the same widening even if the
  // roles differ.
  return stored.member_key_id == fresh.member_key_id && stored.effective_at == fresh.effective_at;
}

// On the roster: same key id and the same role (both absent, or both present and equal).
template <typename Entry, typename Widening>
bool on_roster(const std::vector<Entry>& roster, const Widening& fresh) {
  // A member who is on the roster under a different role does not match, so a request that changes
  // the role goes on to the put.
  return std::any_of(roster.begin(), roster.end(), [&](const Entry& e) {
    return e.key_id == fresh.member_key_id && e.role == fresh.role;
  });
}

// Copies the authority and signatures as given; nothing is signed here. The widening itself is
// left untouched, so it has to be filled in separately.
template <typename Signed>
void sign_with(Signed& out, const records::AdmitSpec& admit) {
  out.authority_key_id = admit.authority_key_id;
  out.scrub_signature_classical = admit.scrub_signature_classical;
  out.scrub_signature_pqc = admit.scrub_signature_pqc;
  out.cosignatures = admit.cosignatures;
}

}  // namespace

bool add_family_member(const FederationDirectory& directory, std::string_view family_key_id,
                       const records::FamilyMember& member, const records::AdmitSpec& admit,
                       const RosterGovernance& governance) {
  const auto family = directory.lookup_family(family_key_id);
  if (!family) {
    throw records::FederationError::invalid_argument(
        "add_family_member names unknown family_key_id " + std::string(family_key_id));
  }
  records::SignedFamilyMembershipWidening put;
  records::FamilyMembershipWidening& widening = put.family_membership_widening;
  widening.family_key_id = std::string(family_key_id);
  widening.member_key_id = member.key_id;
  widening.joined_at = member.joined_at;
  // The membership takes effect when the member joined, not when this call runs. The roster below
  // is folded at that same instant.
  widening.effective_at = member.joined_at;
  widening.role = member.role;

  const auto stored = directory.list_family_membership_widenings_for(family_key_id);
  const bool already_widened = std::any_of(
      stored.begin(), stored.end(), [&](const auto& w) { return same_widening(w, widening); });
  // The roster is consulted only for a new widening. A stored one may already have put the member
  // on the roster, and testing it here would return before the repeated put.
  if (!already_widened &&
      on_roster(active_family_roster(directory, *family, widening.effective_at, governance),
                widening))
    return false;

  // A repetition goes to the put again: the put checks the new authority and leaves the stored
  // row as it is.
  sign_with(put, admit);
  directory.put_family_membership_widening(put);
  // False for a repetition even though the put ran, since no new widening was added.
  return !already_widened;
}

bool add_community_member(const FederationDirectory& directory, std::string_view community_key_id,
                          const records::CommunityMember& member, const records::AdmitSpec& admit,
                          const RosterGovernance& governance) {
  // Builds the error without throwing it, so both lookups below can raise the same message.
  const auto unknown = [&] {
    return records::FederationError::invalid_argument(
        "add_community_member names unknown community_key_id " + std::string(community_key_id));
  };
  // Comes before the widening is built and the stored ones are listed, so an unknown group fails
  // first.
  if (!directory.lookup_community(community_key_id)) throw unknown();

  records::SignedCommunityMembershipWidening put;
  records::CommunityMembershipWidening& widening = put.community_membership_widening;
  widening.community_key_id = std::string(community_key_id);
  widening.member_key_id = member.key_id;
  widening.joined_at = member.joined_at;
  widening.effective_at = member.joined_at;
  widening.role = member.role;

  const auto stored = directory.list_community_membership_widenings_for(community_key_id);
  if (std::any_of(stored.begin(), stored.end(),
                  [&](const auto& w) { return same_widening(w, widening); }))
    return false;

  {
    const auto community = directory.lookup_community(community_key_id);
    // The record is fetched anew for the fold, so its absence needs its own test before the
    // dereference.
    if (!community) throw unknown();
    // As for families, the member counts as present only with the same role at the joining
    // instant.
    if (on_roster(active_community_roster(directory, *community, widening.effective_at, governance),
                  widening))
      return false;
  }
  sign_with(put, admit);
  directory.put_community_membership_widening(put);
  return true;
}

}  // namespace fenra::federation::roster
