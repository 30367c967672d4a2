#pragma once

// The signed membership writes' rules, written once for every store: what a family or
// community widening or revocation must pass before it is stored, the row it is stored as, and
// the membership-change events that roster changes leave in the hard-case log. A backend runs
// the held-record settle (replication_policy/settle.hpp), then the admit step, then stores the
// returned row under its unique key (group, member, effective_at), an offer whose key is already
// held storing nothing and still succeeding.
//
// Admission order (the first failure ends it, nothing is written):
//   1. the authority's bound hybrid signature over the body without `persist_row_hash`
//      (RFC 8785 bytes), against the keys the directory holds for `authority_key_id`;
//   2. the co-signatures: a co-signer named twice or equal to the authority is refused, each
//      one verified as in 1 under its own key;
//   3. future dating: a widening, and a community revocation, more than 60 seconds after `now`
//      is refused; a family revocation may lie at any distance ahead;
//   4. the group must be held ("<key> does not exist in federation_families" /
//      "... federation_communities"), a family revocation not into a dissolved family
//      (GroupDissolved);
//   5. the member key must be registered ("<key> does not exist in federation_keys");
//   6. a community change must not add or remove a founder of an infrastructure community under
//      quorum:M/N (standing/founder_roster_change.hpp).
// The row hash is then recomputed from the body and replaces the offered one.
//
// Written over FederationDirectory: reads one at a time, no lock; directory errors pass
// unchanged. Threads: any.

#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/community_dek/membership_timing.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::rules {

// How far ahead of the write's clock a widening or a community removal may be dated.
inline constexpr std::int64_t kMembershipFutureToleranceSeconds =
    community_dek::kMembershipFutureAllowanceSeconds;

inline constexpr std::string_view kFamilyMembershipChange = "family_membership_change";
inline constexpr std::string_view kCommunityMembershipChange = "community_membership_change";

// Each returns the offered record with its row hash recomputed, ready to store.
records::SignedFamilyMembershipWidening admit_family_membership_widening(
    const FederationDirectory& directory, const records::SignedFamilyMembershipWidening& offered,
    const base::Instant& now);
records::SignedCommunityMembershipWidening admit_community_membership_widening(
    const FederationDirectory& directory,
    const records::SignedCommunityMembershipWidening& offered, const base::Instant& now);
records::SignedFamilyMembershipRevocation admit_family_membership_revocation(
    const FederationDirectory& directory, const records::SignedFamilyMembershipRevocation& offered,
    const base::Instant& now);
records::SignedCommunityMembershipRevocation admit_community_membership_revocation(
    const FederationDirectory& directory,
    const records::SignedCommunityMembershipRevocation& offered, const base::Instant& now);

// The event of a removal: id "<kind>:removed:<group>:<subject>:<whole unix seconds of
// effective_at>", emitted at effective_at, detail {change_kind "removed", cohort_key_id,
// effective_at (RFC 3339, "+00:00"), subject_key_id}. Reads no clock, cannot fail; a store
// that writes a revocation records it, and so does the cohort-neutral removal after it (the
// log keeps the first event under an id).
records::HardCaseEvent membership_removal_event(std::string_view kind, std::string_view group_key_id,
                                                std::string_view subject_key_id,
                                                const base::Instant& effective_at);

// The event of an addition, emitted at `now`: id "family_membership_change:<group>:<subject>:
// <whole unix seconds of now>" for either kind (the prefix is the same for a community, as the
// at-rest re-key of a family writes it), detail {change_kind "added", cohort_key_id,
// subject_key_id}.
records::HardCaseEvent membership_addition_event(std::string_view kind, std::string_view group_key_id,
                                                 std::string_view subject_key_id,
                                                 const base::Instant& now);

// The JSON text a hard case's detail is stored as: compact, members in byte order of their
// names. Throws FederationError (backend) "hard_case detail serialize: <cause>".
std::string hard_case_detail_text(const records::HardCaseEvent& event);
// An attributed act's event (kind "admin_action" or beginning "admin_action:") must carry, in an
// object detail, `delegation_id` and `reason` as strings that are not blank; else the
// FederationError admin_action_unattributed naming which requirement failed. Any other kind
// passes. Every store's record_hard_case runs it before writing.
void check_admin_action_attribution(const records::HardCaseEvent& event);

}  // namespace fenra::federation::rules
