/*
 * Records when each membership change of a group was admitted and builds filters that compare
 * those times with the instant of the group's head. The map is filled from two feeds, widenings
 * and revocations, keyed by kind, member and effective instant. The filters look rows up in it to
 * decide which ones the head cannot yet reflect. They refer to the map without copying it, so it
 * must outlive them.
 */
#include "fenra/federation/roster/membership_admissions.hpp"

#include <limits>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/roster/signed_head.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::federation::roster {

namespace {

// Every row of the feed in one read.
constexpr std::uint32_t kWholeFeed = std::numeric_limits<std::uint32_t>::max();

// Keeps the latest admission for a key: after 10 and 12 the map holds 12, and a later 11 leaves it
// at 12. The order of the rows in a feed therefore does not matter.
void note(MembershipAdmissions& admissions, MembershipChangeKey key,
          const base::Instant& admitted_at) {
  // try_emplace leaves an existing entry alone, which is why the later time is assigned
  // separately.
  const auto [it, inserted] = admissions.try_emplace(std::move(key), admitted_at);
  if (!inserted && it->second < admitted_at) it->second = admitted_at;
}

// Folds one feed; `body` picks the record and its member key id out of an element.
template <typename Served, typename Body>
void fold_feed(MembershipAdmissions& admissions, const std::vector<Served>& rows,
               std::string_view group_key_id, MembershipChangeKind kind, Body body) {
  for (const Served& served : rows) {
    // body returns a tuple of references into the served row, so nothing is copied until the key
    // is built for a matching group.
    const auto [group, member, effective_at] = body(served);
    // The feed covers more than one group, so rows of the others are skipped here.
    if (group != group_key_id) continue;
    note(admissions, {kind, member, effective_at}, served.admitted_at);
  }
}

}  // namespace

// Reads both feeds from the start, without a lower bound, and keeps only the rows of this family.
MembershipAdmissions membership_change_admissions(const FederationDirectory& directory,
                                                  const records::Family& family) {
  MembershipAdmissions admissions;
  {
    // The inner block releases the widenings before the revocations are loaded, so the two full
    // feeds are not held together.
    const auto widenings =
        directory.list_signed_family_membership_widenings_since(std::nullopt, kWholeFeed);
    fold_feed(admissions, widenings, family.family_key_id, MembershipChangeKind::Widening,
              [](const records::ServedFamilyMembershipWidening& s) {
                const auto& w = s.widening.family_membership_widening;
                return std::tie(w.family_key_id, w.member_key_id, w.effective_at);
              });
  }
  const auto revocations =
      directory.list_signed_family_membership_revocations_since(std::nullopt, kWholeFeed);
  fold_feed(admissions, revocations, family.family_key_id, MembershipChangeKind::Revocation,
            [](const records::ServedFamilyMembershipRevocation& s) {
              const auto& r = s.revocation.family_membership_revocation;
              // The removed identity takes the member's place in the key, which is what lets a
              // lookup by row.member.key_id find revocations too.
              return std::tie(r.family_key_id, r.removed_identity_key_id, r.effective_at);
            });
  return admissions;
}

// The same two passes over the community feeds, giving keys of the same form.
MembershipAdmissions membership_change_admissions(const FederationDirectory& directory,
                                                  const records::Community& community) {
  MembershipAdmissions admissions;
  {
    const auto widenings =
        directory.list_signed_community_membership_widenings_since(std::nullopt, kWholeFeed);
    fold_feed(admissions, widenings, community.community_key_id, MembershipChangeKind::Widening,
              [](const records::ServedCommunityMembershipWidening& s) {
                const auto& w = s.widening.community_membership_widening;
                return std::tie(w.community_key_id, w.member_key_id, w.effective_at);
              });
  }
  const auto revocations =
      directory.list_signed_community_membership_revocations_since(std::nullopt, kWholeFeed);
  fold_feed(admissions, revocations, community.community_key_id, MembershipChangeKind::Revocation,
            [](const records::ServedCommunityMembershipRevocation& s) {
              const auto& r = s.revocation.community_membership_revocation;
              return std::tie(r.community_key_id, r.removed_identity_key_id, r.effective_at);
            });
  return admissions;
}

// Has to agree with the kinds used when the map was filled, or lookups would miss.
MembershipChangeKind change_kind_of(const RosterEventAuthority& row) noexcept {
  return row.is_widening ? MembershipChangeKind::Widening : MembershipChangeKind::Revocation;
}

base::Instant membership_change_admitted_at(const MembershipAdmissions& admissions,
                                            const RosterEventAuthority& row) {
  const auto it = admissions.find(
      MembershipChangeKey{change_kind_of(row), row.member.key_id, row.effective_at});
  // A change without an entry counts as admitted at the moment it took effect.
  return it == admissions.end() ? row.effective_at : it->second;
}

// Returns true for rows to keep: those that took effect or were admitted after the head. With the
// head at 10, a row effective at 8 and admitted at 9 is dropped, one effective at 8 but admitted
// at 12 is kept, and one effective at 11 is kept. Without a head, all rows stay.
RosterRowFilter version_fold_filter(const std::optional<base::Instant>& head_at,
                                    const MembershipAdmissions& admissions) {
  return [head_at, &admissions](const RosterEventAuthority& row) {
    if (!head_at) return true;
    if (*head_at < row.effective_at) return true;
    return *head_at < membership_change_admitted_at(admissions, row);
  };
}

// Keeps rows that the head does not cover and that were admitted no later than until. With the
// head at 10 and until at 15, a row effective at 8 is dropped if admitted at 9, kept if admitted
// at 12 and dropped again if admitted at 16.
RosterRowFilter roster_lag_filter(const std::optional<base::Instant>& head_at,
                                  const MembershipAdmissions& admissions,
                                  const base::Instant& until) {
  return [head_at, &admissions, until](const RosterEventAuthority& row) {
    const base::Instant admitted = membership_change_admitted_at(admissions, row);
    // Both instants must lie at or before the head for the row to count as covered. Without a head
    // only the upper bound applies.
    if (head_at && row.effective_at <= *head_at && admitted <= *head_at) return false;
    return admitted <= until;
  };
}

// Families have no head instant here. The overload exists so that shared template code can call
// one name for both kinds, and its empty result makes version_fold_filter keep every row.
std::optional<base::Instant> community_head_effective_at(const records::Family& /*family*/,
                                                         const FederationDirectory& /*directory*/) {
  return std::nullopt;
}

std::optional<base::Instant> community_head_effective_at(const records::Community& community,
                                                         const FederationDirectory& directory) {
  const std::optional<records::SignedCommunity> head =
      fetch_signed_community(directory, community.community_key_id);
  // A community with no stored head is treated like a family: no instant, hence no row dropped on
  // account of the head.
  if (!head) return std::nullopt;
  return founders::version_effective_at(*head);
}

}  // namespace fenra::federation::roster
