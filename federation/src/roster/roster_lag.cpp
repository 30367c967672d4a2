/*
 * Reports whether the head record of a lineage root has fallen behind membership changes, or
 * behind authorized roster decisions in the case of the accord family. Changes get a grace period
 * equal to the witness cadence, and the cutoff is now minus that cadence. lineage_roster_lag finds
 * the community or family behind the root key, and lag_of compares its roster with the head and
 * dates the lag. An empty result means there is nothing to report.
 */
#include "fenra/federation/roster/roster_lag.hpp"

#include <algorithm>
#include <set>

#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/lineage/witness_config.hpp"
#include "fenra/federation/roster/group_version_authority.hpp"
#include "fenra/federation/roster/membership_admissions.hpp"
#include "fenra/federation/roster/version_roster_fold.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/federation_error.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::roster {

namespace {

// Callers read this kind of error as a directory without accord data and carry on; other kinds are
// rethrown.
bool is_unsupported(const records::FederationError& error) {
  return error.kind() == records::FederationError::Kind::Unsupported;
}

// now minus the cadence; the earliest instant when the cadence exceeds the signed 64-bit count of
// milliseconds or the difference leaves the range of instants, so that nothing is overdue.
base::Instant cutoff_of(const base::Instant& now, std::uint64_t cadence) {
  // The largest count of seconds that still fits the signed 64-bit range once multiplied by 1000.
  // It also keeps the cast below from changing the value.
  constexpr std::uint64_t kLargestCadence = 9'223'372'036'854'775;
  const base::Instant earliest = earliest_instant();
  if (cadence > kLargestCadence) return earliest;
  const std::int64_t seconds = now.seconds - static_cast<std::int64_t>(cadence);
  // Whole seconds are subtracted and the nanoseconds kept: 1000 s and 5 ns with a cadence of 600
  // gives 400 s and 5 ns.
  const base::Instant cutoff{seconds, now.nanos};
  return cutoff < earliest ? earliest : cutoff;
}

template <typename Group>
std::optional<RosterLag> lag_of(const FederationDirectory& directory, const Group& group,
                                std::string_view root_key_id, const base::Instant& now,
                                const RosterGovernance& governance) {
  if (!is_lineage_root_group(group)) return std::nullopt;
  const std::optional<lineage::WitnessConfig> config =
      lineage::resolve_witness_config(directory, root_key_id);
  // Without a configured cadence there is no grace period, and the cutoff is now itself.
  const std::uint64_t cadence =
      config && config->witness_cadence_secs ? *config->witness_cadence_secs : 0;
  const base::Instant cutoff = cutoff_of(now, cadence);
  const std::optional<base::Instant> head_at = community_head_effective_at(group, directory);
  const MembershipAdmissions admissions = membership_change_admissions(directory, group);
  // The same filter is used for the fold comparison and for the dating loop below, so both agree
  // on which changes are due.
  const RosterRowFilter due = roster_lag_filter(head_at, admissions, cutoff);
  RosterLag lag;
  lag.uncovered_keys = roster_fold_disagreements(directory, group, due, now, governance);
  lag.head_digest = group.persist_row_hash;
  lag.cadence_secs = cadence;

  // Becomes the time the lag began: the earliest admission or decision window among the items
  // found. Admissions at 140 and 100 give 100.
  std::optional<base::Instant> earliest;
  const auto lower = [&earliest](const base::Instant& at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  const std::set<std::string, std::less<>> uncovered(lag.uncovered_keys.begin(),
                                                     lag.uncovered_keys.end());
  for (const auto& [key, admitted_at] : admissions) {
    if (!uncovered.contains(key.member_key_id)) continue;
    // A probe row for the filter with just the key, effective time and kind filled in. A filter
    // that reads other fields would see their defaults.
    RosterEventAuthority row;
    row.member.key_id = key.member_key_id;
    row.effective_at = key.effective_at;
    row.is_widening = key.kind == MembershipChangeKind::Widening;
    // The lag is dated by when the change was admitted, not by when it took effect.
    if (due(row)) lower(admitted_at);
  }
  // Accord decisions are looked up for this one root; other roots lag through membership changes
  // alone.
  if (root_key_id == kAccordFamilyKeyId) {
    for (auto& [digest, window_until] :
         overdue_accord_roster_decisions(directory, lag.head_digest, cutoff)) {
      lag.uncovered_decisions.push_back(std::move(digest));
      lower(window_until);
    }
  }
  if (lag.uncovered_keys.empty() && lag.uncovered_decisions.empty()) return std::nullopt;
  // An uncovered key may have no due admission to date it, and the cutoff then stands in.
  lag.since = earliest.value_or(cutoff);
  return lag;
}

}  // namespace

// Collects roster_change proposals anchored to the given head whose window closed by the cutoff
// and whose decision was authorized. Each is returned as its digest with the end of its window.
std::vector<std::pair<std::string, base::Instant>> overdue_accord_roster_decisions(
    const FederationDirectory& directory, std::string_view head_digest,
    const base::Instant& cutoff) {
  std::vector<records::StoredAccordProposal> proposals;
  try {
    proposals = directory.list_accord_proposals_by_anchor("roster_change", head_digest);
  } catch (const records::FederationError& error) {
    // An unsupported listing leaves proposals empty, so the result is empty too.
    if (!is_unsupported(error)) throw;
  }
  std::vector<std::pair<std::string, base::Instant>> overdue;
  for (const records::StoredAccordProposal& stored : proposals) {
    base::Instant window_until;
    try {
      window_until = base::parse_rfc3339(stored.proposal.window_until);
    } catch (const base::InstantParseError&) {
      // One proposal with an unreadable time is skipped, so it does not hide the others.
      continue;
    }
    // A window ending exactly at the cutoff is already overdue.
    if (cutoff < window_until) continue;
    std::string digest = accord::compute_proposal_digest(stored.proposal);
    std::optional<records::StoredAccordDecision> decision;
    try {
      decision = directory.get_accord_decision(digest);
    } catch (const records::FederationError& error) {
      if (!is_unsupported(error)) throw;
      continue;
    }
    // Undecided and refused proposals leave the head nothing to catch up with.
    if (!decision || !decision->decision.authorized) continue;
    overdue.emplace_back(std::move(digest), window_until);
  }
  // Sorted by digest and then time, so the result does not depend on the order in which the
  // directory lists proposals.
  std::sort(overdue.begin(), overdue.end());
  return overdue;
}

// The community lookup comes first, and a match settles the answer even when it has no lag. An
// unknown key or a dissolved family gives an empty result.
std::optional<RosterLag> lineage_roster_lag(const FederationDirectory& directory,
                                            std::string_view root_key_id, const base::Instant& now,
                                            const RosterGovernance& governance) {
  if (const std::optional<records::Community> community = directory.lookup_community(root_key_id)) {
    return lag_of(directory, *community, root_key_id, now, governance);
  }
  const std::optional<records::Family> family = directory.lookup_family(root_key_id);
  if (!family || family->dissolved_at) return std::nullopt;
  return lag_of(directory, *family, root_key_id, now, governance);
}

std::optional<RosterLag> lineage_roster_lag(const FederationDirectory& directory,
                                            std::string_view root_key_id,
                                            const base::Instant& now) {
  return lineage_roster_lag(directory, root_key_id, now, governance::standard_roster_governance());
}

}  // namespace fenra::federation::roster
