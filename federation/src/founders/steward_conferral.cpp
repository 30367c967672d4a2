#include "fenra/federation/founders/steward_conferral.hpp"

#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/accord_conferred_role.hpp"
#include "fenra/federation/founders/founder_kind.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::founders {

bool is_accord_steward_key(ChainCheckMemo& memo, const FederationDirectory& directory,
                           std::string_view key_id) {
  if (const auto hit = memo.steward_verdicts.find(std::string(key_id));
      hit != memo.steward_verdicts.end()) {
    return hit->second;
  }
  const std::optional<records::KeyRecord> record =
      lookup_public_key_cached(memo, directory, key_id);
  if (!record) return false;
  const bool verdict = is_anchor_conferred_role(
      directory, *record, kStewardRole, accord_anchors_of(memo, "is_accord_conferred_steward"));
  memo.steward_verdicts.emplace(std::string(key_id), verdict);
  return verdict;
}

bool is_accord_conferred_steward(ChainCheckMemo& memo, const FederationDirectory& directory,
                                 std::string_view community_key_id, std::string_view key_id,
                                 const std::optional<base::Instant>& as_of,
                                 const base::Instant& since) {
  // 1. The key record; without one the seat never counts and nothing more is read.
  const std::optional<records::KeyRecord> record =
      lookup_public_key_cached(memo, directory, key_id);
  if (!record) return false;

  // 2-3. The instant judged, and the key's kind there.
  const base::Instant at = as_of.value_or(memo.now);
  const FounderClassification kind = classify_founder_key(directory, *record, at);

  // 4. Live mode: every later instant at which an input changes lowers the bound, before the
  // kind is acted on, so a refused key still bounds the verdict.
  if (!as_of) {
    if (kind.node_bearing_boundary) keep_earliest_after(memo, *kind.node_bearing_boundary);
    if (!memo.accord_change_instants) {
      memo.accord_change_instants = family_roster_change_instants(directory, kAccordFamilyKeyId);
    }
    for (const base::Instant& instant : *memo.accord_change_instants) {
      keep_earliest_after(memo, instant);
    }
    for (const base::Instant& instant :
         member_self_revocations(memo, directory, community_key_id, key_id)) {
      keep_earliest_after(memo, instant);
    }
  }

  // 5-6. By kind: a node-bearing key never counts; a human key needs the conferred role.
  if (kind.kind == FounderKind::NodeBearing) return false;
  if (kind.kind == FounderKind::HumanKey && !is_accord_steward_key(memo, directory, key_id)) {
    return false;
  }

  // 7. A self-revocation after `since` and at or before the instant judged loses the seat.
  for (const base::Instant& revoked :
       member_self_revocations(memo, directory, community_key_id, key_id)) {
    if (since < revoked && revoked <= at) return false;
  }
  if (kind.kind == FounderKind::AccordSeat) return true;

  // 8. A withdrawal of the steward role stands unless it names the key as its own successor.
  const std::optional<records::RoleWithdrawal> withdrawal =
      directory.lookup_role_withdrawal(kStewardRole, key_id);
  if (!withdrawal) return true;
  if (withdrawal->superseded_by && *withdrawal->superseded_by == key_id) return true;

  // 9. It took effect when the deciding proposal's window closed; a historical question before
  // that still counts. No proposal, or an unreadable window, closed it at the floor.
  base::Instant window_until = roster::earliest_instant();
  try {
    if (const auto proposal = directory.get_accord_proposal(withdrawal->authority_decision_digest)) {
      try {
        window_until = base::parse_rfc3339_strict(proposal->proposal.window_until);
      } catch (const base::InstantParseError&) {
        window_until = roster::earliest_instant();
      }
    }
  } catch (const records::FederationError& error) {
    if (!is_kind(error, "federation_ops_proxy_unsupported")) throw;
  }
  return as_of && *as_of < window_until;
}

}  // namespace fenra::federation::founders
