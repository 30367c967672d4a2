/*
 * Judges whether a user may rely on a trust root, and records the evidence for each part of the
 * answer. The root is first resolved to a family, a community governed by a family, or a plain
 * key. One clock reading is then used to test the user's acceptance edges, the root's charters
 * with their signers, recovery commitments, holder hardware, drills and halt. The verdict is valid
 * only if the deciding parts all hold, and it then carries the time until which it does.
 */
#include "fenra/federation/trust_root/trust_root_verdict.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "admission/steward_binding.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/federation/standing/community_liveness.hpp"
#include "fenra/federation/trust_root/charter_delegation.hpp"
#include "fenra/federation/trust_root/current_delegations.hpp"
#include "fenra/federation/trust_root/family_quorum.hpp"
#include "fenra/federation/trust_root/holder_hardware.hpp"
#include "fenra/federation/trust_root/row_rules.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using records::Attestation;
using records::FederationError;
using records::TrustRootVerdict;

namespace {

bool is_drill(const Attestation& row, const std::set<std::string>& withdrawn,
              const base::Instant& now) {
  return row.attestation_type == "scores" &&
         detail::string_member(row.attestation_envelope, "dimension") == "accord:lifecycle:v1" &&
         detail::standing(row, withdrawn, now);
}

// The latest expiry among rows, or none when any row is unbounded (or there is no row).
std::optional<base::Instant> latest_bound(const std::vector<const Attestation*>& rows) {
  std::optional<base::Instant> latest;
  // A single row is enough to keep its part of the verdict alive, so the last expiry counts: rows
  // ending at 10 and 20 give 20, and one row without an end removes the limit.
  for (const Attestation* row : rows) {
    if (!row->expires_at) return std::nullopt;
    if (!latest || *latest < *row->expires_at) latest = row->expires_at;
  }
  return latest;
}

records::DrillFreshness band_of(const std::optional<base::Instant>& drill,
                                const base::Instant& now) {
  if (!drill) return records::DrillFreshness::Red;
  // The difference in nanoseconds is brought down to seconds, the unit of both thresholds. An age
  // equal to a threshold already falls into the worse band, and no drill at all is Red.
  const auto age = static_cast<std::int64_t>((now.unix_nanos() - drill->unix_nanos()) /
                                             1'000'000'000);
  if (age < kDrillYellowAfter) return records::DrillFreshness::Green;
  if (age < kDrillRedAfter) return records::DrillFreshness::Yellow;
  return records::DrillFreshness::Red;
}

}  // namespace

// Tests only the shape of the commitment, not what it commits to. Charter admission and the
// verdict both rely on this one test, so a change here moves both.
bool is_well_formed_commitment(const base::json::Value& envelope) {
  const std::optional<std::string_view> commitment =
      detail::string_member(envelope, "pre_rotation_commitment");
  return commitment && commitment->size() == 64 &&
         std::all_of(commitment->begin(), commitment->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Says which charter rows may count for a key. A family is bound to its recorded digest, and a
// community to that of the governing family. Closed admits no charter and is the answer when the
// digest, or the governing family, is absent. Open is for keys that are neither family nor
// community.
CharterPin root_charter_pin(const FederationDirectory& directory, std::string_view key_id) {
  auto pin_of = [](const records::Family& family) {
    if (family.charter_digest.empty()) return CharterPin{CharterPin::Kind::Closed, {}};
    return CharterPin{CharterPin::Kind::Pinned, family.charter_digest};
  };
  if (const std::optional<records::Family> family = directory.lookup_family(key_id))
    return pin_of(*family);
  if (!directory.lookup_community(key_id)) return CharterPin{CharterPin::Kind::Open, {}};
  if (const std::optional<records::Family> governing = directory.lookup_family(kTrustRootFamily))
    return pin_of(*governing);
  return CharterPin{CharterPin::Kind::Closed, {}};
}

std::optional<std::string> community_root_family(const FederationDirectory& directory,
                                                 std::string_view key_id) {
  return standing::community_anchor_family(directory, key_id);
}

TrustRootVerdict trust_root_valid(const FederationDirectory& directory,
                                  std::string_view user_key_id, std::string_view root_key_id) {
  return trust_root_valid(directory, user_key_id, root_key_id, &base::Instant::now);
}

TrustRootVerdict trust_root_valid(const FederationDirectory& directory,
                                  std::string_view user_key_id, std::string_view root_key_id,
                                  const Clock& clock) {
  TrustRootVerdict verdict;
  verdict.drill_freshness = records::DrillFreshness::Red;
  verdict.root_kind = records::RootKind::Key;
  // Nobody is their own root. The verdict goes back as initialised, before the directory is read.
  if (user_key_id == root_key_id) return verdict;

  // Root kind and the current key whose charter, holders, drill and halt are read.
  std::string current(root_key_id);
  std::optional<records::Family> family = lookup_family_if_supported(directory, root_key_id);
  if (family) {
    verdict.root_kind = records::RootKind::Family;
  } else if (std::optional<std::string> governing =
                 community_root_family(directory, root_key_id)) {
    verdict.root_kind = records::RootKind::Community;
    // From here on charters, drills and halt are read from the governing family, while the user's
    // edge must still point at the community itself.
    current = *governing;
    family = lookup_family_if_supported(directory, current);
  }

  const std::vector<Attestation> user_rows = directory.list_attestations_by(user_key_id);
  const std::vector<Attestation> issued = directory.list_attestations_by(current);
  const std::vector<Attestation> received = directory.list_attestations_for(current);
  // Read once, after the listings, so every expiry test below uses the same instant.
  const base::Instant now = clock();

  // Acceptance edges, from the user to the root itself (also for a community root).
  const std::set<std::string> user_withdrawn = admission::withdrawn_attestation_ids(user_rows);
  const std::vector<const Attestation*> kept = current_delegations(
      directory, acceptance_edges_into(user_rows, root_key_id, user_withdrawn, now));
  // Filtering works on a copy because the list of unheld rows is computed from `kept`. Only edges
  // that survive count towards edge_exists and the time limit.
  std::vector<const Attestation*> edges = kept;
  drop_rows_by_id(edges, unheld_unlabelled_delegations(directory, kept));
  verdict.edge_exists = !edges.empty();

  const std::set<std::string> issued_withdrawn = admission::withdrawn_attestation_ids(issued);
  const std::set<std::string> received_withdrawn = admission::withdrawn_attestation_ids(received);

  // A charter may sit among the rows issued by the root or those received by it, so both lists are
  // searched for unlabelled candidates before either branch uses the result.
  NamingCursor naming{current, issued, received};
  std::vector<std::string> charter_candidates;
  while (std::optional<std::string> id = next_unlabelled_delegation_naming(naming))
    charter_candidates.push_back(std::move(*id));
  const std::set<std::string> charter_unheld =
      late_unlabelled_among(directory, std::move(charter_candidates));

  std::vector<const Attestation*> charters;
  std::set<std::string> holders;
  if (!family) {
    // Without a family the root must have issued the charter itself, and the issuing key is then
    // its only holder.
    charters = collect_root_charters(issued, {current, now, charter_unheld}, issued_withdrawn,
                                     current);
    add_attesting_keys(holders, charters);
  } else {
    const CharterPin pin = root_charter_pin(directory, family->family_key_id);
    std::optional<records::CharterQuorum> recorded;
    bool any_candidate = false;
    for (const Attestation& row : received) {
      if (!is_charter_delegation(current, now, charter_unheld, row, received_withdrawn)) continue;
      if (pin.kind == CharterPin::Kind::Closed) continue;
      // A pinned family accepts just the row whose stored hash equals the pin; any other charter
      // is passed over before its signers are counted.
      if (pin.kind == CharterPin::Kind::Pinned && row.persist_row_hash != pin.digest) continue;
      any_candidate = true;
      CharterQuorumSigners count = collect_family_signers(directory, row, *family);
      // The quorum is judged row by row. With 3 required, two charters signed by 2 different
      // holders each do not add up to one that passes.
      if (count.quorum.distinct_holders >= count.quorum.required) {
        charters.push_back(&row);
        holders.insert(count.signers.begin(), count.signers.end());
      }
      // Keeps the best count seen, even one below the quorum, so the verdict can show how close
      // the root came.
      if (!recorded || count.quorum.distinct_holders > recorded->distinct_holders)
        recorded = count.quorum;
    }
    // With no charter to count, the report still states what would be needed: zero signers against
    // the threshold for the current membership. The member count stays 0 when the proxy does not
    // carry the operation.
    if (!any_candidate) {
      std::uint64_t n = 0;
      try {
        n = directory.active_family_members(family->family_key_id).size();
      } catch (const FederationError& error) {
        if (!detail::is_proxy_unsupported(error)) throw;
      }
      recorded = records::CharterQuorum{0, family_quorum_threshold(*family, n), n};
    }
    verdict.charter_quorum = recorded;
  }
  verdict.root_self_declares = !charters.empty();

  // Kept apart from `charters` because these rows alone satisfy the recovery condition, and so
  // they alone set the charter's time limit below.
  std::vector<const Attestation*> recovery;
  for (const Attestation* row : charters) {
    if (has_recovery_commitment(row->attestation_envelope)) recovery.push_back(row);
  }
  verdict.charter_has_recovery = !recovery.empty();

  const std::shared_ptr<const records::AttestationRoots> context = directory.attestation_roots();
  for (const std::string& holder : holders) {
    const std::optional<records::KeyRecord> record = directory.lookup_public_key(holder);
    // A holder without a key record still gets an entry with the reason, so the report covers
    // every holder.
    if (!record) {
      verdict.holders_hardware.push_back(
          {holder, std::nullopt, false, std::nullopt, std::string("no key record for this holder")});
      continue;
    }
    verdict.holders_hardware.push_back(holder_hardware_of(*record, context));
  }
  // True for an empty list as well; a root without a charter is stopped by root_self_declares
  // instead.
  verdict.holders_hardware_attested =
      std::all_of(verdict.holders_hardware.begin(), verdict.holders_hardware.end(),
                  [](const records::HolderHardware& h) { return h.layer_a && h.layer_b != false; });

  std::optional<base::Instant> drill;
  for (const Attestation& row : received) {
    if (is_drill(row, received_withdrawn, now) && (!drill || *drill < row.asserted_at))
      drill = row.asserted_at;
  }
  if (drill) verdict.last_drill_at = base::format_rfc3339(*drill);
  verdict.drill_freshness = band_of(drill, now);

  try {
    verdict.halt_latched = directory.get_active_halt(current).has_value();
  } catch (const FederationError& error) {
    if (!detail::is_proxy_unsupported(error)) throw;
    // Unset means the halt state could not be read, which differs from a known absence of a halt.
    verdict.halt_latched.reset();
  }

  // Only a halt known to be latched blocks the verdict; an unset state does not. Drill freshness
  // and the quorum tally are reported but do not decide.
  verdict.valid = verdict.edge_exists && verdict.root_self_declares &&
                  verdict.halt_latched != true && verdict.charter_has_recovery &&
                  verdict.holders_hardware_attested;
  if (verdict.valid) {
    const std::optional<base::Instant> edge_bound = latest_bound(edges);
    const std::optional<base::Instant> charter_bound = latest_bound(recovery);
    // Both parts must hold, so the earlier of their limits applies: edges ending at 10 and 20 with
    // a charter ending at 15 give 15. If neither has an end, bounded_until stays unset.
    std::optional<base::Instant> bound = edge_bound;
    if (charter_bound && (!bound || *charter_bound < *bound)) bound = charter_bound;
    if (bound) verdict.bounded_until = base::format_rfc3339(*bound);
  }
  return verdict;
}

}  // namespace fenra::federation::trust_root
