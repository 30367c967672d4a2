#pragma once

// When this node took each signed membership change of a group to heart, and which of a group's
// roster rows a stored head has not yet reflected.
//
// `membership_change_admissions` folds the cohort's signed widening and revocation feeds (every
// group of the cohort is listed; the rows of other groups are skipped here) into one ordered map
// from (kind, member, effective_at) to the latest instant this node admitted that change. The
// filters are the row predicates the group version and roster lag checks hand to the roster
// fold: a row counts when the head does not reflect it yet, that is when it took effect or was
// admitted after the head's effective instant.
//
// The reads are written once over FederationDirectory: one at a time (widenings, then
// revocations), no lock, no snapshot across them, nothing written; a failed read propagates
// unchanged and no partial map is returned. The filters are pure and borrow their inputs.

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

// Every revocation sorts before every widening.
enum class MembershipChangeKind : std::uint8_t { Revocation = 0, Widening = 1 };

struct MembershipChangeKey {
  MembershipChangeKind kind = MembershipChangeKind::Revocation;
  std::string member_key_id;  // compared bytewise, a proper prefix first
  base::Instant effective_at;

  auto operator<=>(const MembershipChangeKey&) const = default;
};

// Change -> the latest admission instant among the rows that carry it.
using MembershipAdmissions = std::map<MembershipChangeKey, base::Instant>;

MembershipAdmissions membership_change_admissions(const FederationDirectory& directory,
                                                  const records::Family& family);
MembershipAdmissions membership_change_admissions(const FederationDirectory& directory,
                                                  const records::Community& community);

// The kind of one roster row of the fold.
MembershipChangeKind change_kind_of(const RosterEventAuthority& row) noexcept;

// The admission instant the map holds for the row, else the row's own effective_at.
base::Instant membership_change_admitted_at(const MembershipAdmissions& admissions,
                                            const RosterEventAuthority& row);

// A predicate over roster rows: true folds the row.
using RosterRowFilter = std::function<bool(const RosterEventAuthority&)>;

// True when there is no head instant, or the row took effect or was admitted after it. A row
// effective and admitted at or before the head instant is reflected by the head (ties count as
// reflected). Copies the instant; borrows `admissions` until the fold returns.
RosterRowFilter version_fold_filter(const std::optional<base::Instant>& head_at,
                                    const MembershipAdmissions& admissions);

// `version_fold_filter` narrowed to rows admitted at or before `until`: the unreflected rows
// that are already due.
RosterRowFilter roster_lag_filter(const std::optional<base::Instant>& head_at,
                                  const MembershipAdmissions& admissions,
                                  const base::Instant& until);

// The effective instant of the signed head this node stores for the community: its change
// envelope's amended_at when usable, else its founded_at; none when no head is stored. A family
// has no such head here: none, with nothing read.
std::optional<base::Instant> community_head_effective_at(const records::Family& family,
                                                         const FederationDirectory& directory);
std::optional<base::Instant> community_head_effective_at(const records::Community& community,
                                                         const FederationDirectory& directory);

}  // namespace fenra::federation::roster
