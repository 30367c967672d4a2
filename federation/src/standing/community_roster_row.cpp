/*
 * Judges a single roster row, an admission or a revocation, before it may change a community.
 * verify_community_roster_row looks the community up, puts a trust-root community through the
 * extra rules of check_trust_root_roster_plane, and then has the general membership judgement
 * decide for every community found. The extra rules keep founder seats off the roster planes,
 * except for a founder's own resignation, and stop admissions while the chain is not live.
 * Refusals are thrown, so a normal return from the first stage only means that the second one
 * follows.
 */
#include "fenra/federation/standing/community_roster_row.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/lineage/signed_chain.hpp"
#include "fenra/federation/membership/acceptance.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/federation/lineage/community_resolution.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/roster/roster_event_authority.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::standing {

namespace {

constexpr std::string_view kFounderRole = "founder";

// Only builds the refusal; the caller throws it. The last argument is the verb that closes the
// text, as in "revoked" or "widened".
records::FederationError seat_on_plane(std::string_view community_key_id,
                                       std::string_view member_key_id, std::string_view moved) {
  return founders::trust_root_grade_refusal(
      community_key_id, "founder_seat_on_plane",
      "founder seats of a trust-root community move only through the record (a founders' "
      "amendment); the roster planes admit and remove members only (" +
          std::string(member_key_id) + " " + std::string(moved) + ")");
}

}  // namespace

// Returning means no objection from the trust-root rules, not that the row is accepted.
void check_trust_root_roster_plane(const FederationDirectory& directory,
                                   const records::Community& community,
                                   const records::RosterMember& member,
                                   const roster::KeySet& signers,
                                   const base::Instant& effective_at, RosterRowKind kind) {
  const std::string& id = community.community_key_id;
  // Founders are looked for both in the community's record and in the active roster, because the
  // two can differ; being a founder in either is enough for the rules below.
  const bool listed_founder = std::ranges::any_of(
      community.members, [&](const records::CommunityMember& m) {
        return m.key_id == member.key_id && m.role && *m.role == kFounderRole;
      });
  const std::vector<records::RosterMember> active =
      roster::community_active_roster(directory, community);
  const bool seated_founder = std::ranges::any_of(active, [&](const records::RosterMember& m) {
    return m.key_id == member.key_id && m.role && *m.role == kFounderRole;
  });

  if (kind == RosterRowKind::Revocation) {
    // Removing an ordinary member is left to the general judgement.
    if (!listed_founder && !seated_founder) return;
    // A founder can leave this way only by resigning, with its own key as the sole signer. For
    // founder A, the signer set {A} passes, while {B} and {A, B} are refused.
    if (signers.size() != 1 || *signers.begin() != member.key_id) {
      throw seat_on_plane(id, member.key_id, "revoked");
    }
    const std::optional<records::SignedCommunity> head =
        lineage::load_signed_community_chain(directory, id);
    // Without a signed chain there is no head instant to compare the resignation with.
    if (!head) return;
    const base::Instant head_at = founders::version_effective_at(*head);
    // The comparison is strict: with the head at second 100, a resignation at 101 passes and one
    // at 100 is refused.
    if (head_at < effective_at) return;
    throw founders::trust_root_grade_refusal(
        id, "resignation_backdated",
        member.key_id + "'s resignation is dated " + base::utc_text(effective_at) +
            ", not strictly after the head's instant " + base::utc_text(head_at) +
            ": a resignation cannot reach back over a link");
  }

  // An admission is refused if the row asks for the founder role, and also if the key is already a
  // founder and the row gives it some other role.
  const bool role_founder = member.role && *member.role == kFounderRole;
  if (listed_founder || seated_founder || role_founder) {
    throw seat_on_plane(id, member.key_id, "widened");
  }
  const std::optional<records::SignedCommunity> head =
      lineage::load_signed_community_chain(directory, id);
  if (!head) return;
  // Liveness is judged at the row's effective instant, not at the present time.
  if (lineage::chain_is_live(directory, *head, effective_at)) return;
  throw founders::trust_root_grade_refusal(
      id, "liveness_stalled_non_admitting",
      "the trust root is stalled (active founders at or below M): valid but non-admitting (VR 3.2 "
      "T7) \u2014 " +
          member.key_id + " is not admitted until the margin is restored");
}

// An unknown community returns without a judgement, so a caller that needs the community to exist
// must check that itself.
void verify_community_roster_row(const FederationDirectory& directory,
                                 std::string_view community_key_id,
                                 const records::RosterMember& member,
                                 std::string_view authority_key_id, const roster::KeySet& signers,
                                 const base::Instant& effective_at, RosterRowKind kind) {
  const std::optional<records::Community> community = directory.lookup_community(community_key_id);
  if (!community) return;
  if (founders::is_infrastructure_community(*community)) {
    check_trust_root_roster_plane(directory, *community, member, signers, effective_at, kind);
  }
  const roster::RosterGovernance& governance = governance::standard_roster_governance();
  const roster::InfrastructureFounders founders =
      roster::infrastructure_founders(directory, *community);
  // Gathers what the judgement needs: the recorded members, the policy, the revocations in effect,
  // and the candidate row with its signers. The policy and the revocations are derived from the
  // same founders value, so they rest on one view of who the founders are.
  membership::RosterChange change;
  change.cohort = "community";
  change.group_key_id = std::string(community_key_id);
  change.primary = std::string(authority_key_id);
  change.members = roster::roster_members_of(*community);
  change.policy = roster::community_policy(*community, founders);
  change.events = roster::effective_community_revocations(directory, *community, founders, governance);
  change.candidate = member;
  change.signers = signers;
  change.effective_at = effective_at;
  // Any kind other than Revocation is judged as an admission.
  change.is_removal = kind == RosterRowKind::Revocation;
  membership::judge_roster_change(directory, change);
}

}  // namespace fenra::federation::standing
