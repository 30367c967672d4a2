/*
 * Resolves consent for a machine key by joining its own stance with those of the principals bound
 * to it. The directory gives the machine's own stance; the rows about the target are then listed
 * once, filtered for each principal and folded into one more stance apiece. The combination keeps
 * the strictest state and the earliest retention bound. For a single row, grant_authored_for
 * applies the matching rule on who may speak for the machine. The FederationDirectory members at
 * the end forward to free functions and hold no logic of their own.
 */
#include "fenra/federation/consent/by_principals.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/audience/send_set.hpp"
#include "fenra/federation/consent/scoped_consent.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::consent {

namespace {

bool is_retraction(std::string_view attestation_type) {
  return attestation_type == "recants" || attestation_type == "withdraws" ||
         attestation_type == "supersedes";
}

// The rows a principal's fold may see for `machine`: a principal's grant or revocation speaks
// for the machine only when it names it, but its retractions always reach the rows they retract.
std::vector<records::Attestation> rows_for_principal(std::span<const records::Attestation> rows,
                                                     std::string_view principal,
                                                     std::string_view machine) {
  std::vector<records::Attestation> kept;
  for (const records::Attestation& row : rows) {
    // Rows by other authors pass through untouched; only the principal's own grants and
    // revocations are narrowed to this machine.
    if (row.attesting_key_id != principal || is_retraction(row.attestation_type)) {
      kept.push_back(row);
      continue;
    }
    // A row that names no machine is dropped too. With grants from one principal for M1, for M2
    // and for none, resolving M2 keeps just the second.
    const std::optional<std::string> for_key = audience::grant_for_key_id(row.attestation_envelope);
    if (for_key && *for_key == machine) kept.push_back(row);
  }
  return kept;
}

// Granted ranks above Expired, so one principal's live grant outweighs another's lapsed one, while
// a single revocation outweighs them all. A value outside the enumeration counts as Unspecified.
int strictness(records::ConsentStance stance) {
  switch (stance) {
    case records::ConsentStance::Revoked: return 3;
    case records::ConsentStance::Granted: return 2;
    case records::ConsentStance::Expired: return 1;
    case records::ConsentStance::Unspecified: return 0;
  }
  return 0;
}

}  // namespace

// State and bound are chosen independently and may come from different stances: Revoked without a
// bound joined with Granted until day 10 gives Revoked until day 10. The order of the stances does
// not matter, and an empty list gives the default stance.
records::ScopedStance combine_principal_stances(std::span<const records::ScopedStance> stances) {
  records::ScopedStance out;
  for (const records::ScopedStance& stance : stances) {
    if (strictness(stance.state) > strictness(out.state)) out.state = stance.state;
    // A missing bound sets no limit, so it never displaces one that is present.
    if (stance.retain_until && (!out.retain_until || *stance.retain_until < *out.retain_until)) {
      out.retain_until = stance.retain_until;
    }
  }
  return out;
}

records::ScopedStance resolve_scoped_stance_by_principals(
    const FederationDirectory& directory, std::string_view target_key_id,
    std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now) {
  // The own stance is always in the list, so a machine without principals resolves to exactly
  // that.
  std::vector<records::ScopedStance> stances{
      directory.resolve_scoped_stance(target_key_id, subject_key_id, scope, qualifier, now)};
  const std::vector<std::string> principals =
      admission::steward_bindings_of(directory, subject_key_id);
  if (!principals.empty()) {
    const std::vector<records::Attestation> rows = directory.list_attestations_for(target_key_id);
    for (const std::string& principal : principals) {
      // A user key that stands for itself already spoke through the own stance.
      if (principal == subject_key_id) continue;
      const std::vector<records::Attestation> kept =
          rows_for_principal(rows, principal, subject_key_id);
      // Each principal is folded alone and at the same instant, so one principal's later grant
      // cannot override another's revocation within a single fold.
      stances.push_back(stance_with_bound(kept, principal, now, scope, qualifier));
    }
  }
  return combine_principal_stances(stances);
}

// Drops retain_until; a caller that must honour the retention bound needs the stance form above.
records::ConsentStance resolve_scoped_consent_by_principals(
    const FederationDirectory& directory, std::string_view target_key_id,
    std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now) {
  return resolve_scoped_stance_by_principals(directory, target_key_id, subject_key_id, scope,
                                             qualifier, now)
      .state;
}

// The machine's own rows count without naming it. Anyone else's row must both name the machine and
// come from a key bound to it now, so a binding that has ended no longer carries its old grants.
// The envelope is tested first, which spares the directory lookup for rows that fail it.
bool grant_authored_for(const FederationDirectory& directory, const records::Attestation& row,
                        std::string_view machine_key_id) {
  if (row.attesting_key_id == machine_key_id) return true;
  const std::optional<std::string> for_key = audience::grant_for_key_id(row.attestation_envelope);
  if (!for_key || *for_key != machine_key_id) return false;
  const std::vector<std::string> principals =
      admission::steward_bindings_of(directory, machine_key_id);
  return std::find(principals.begin(), principals.end(), row.attesting_key_id) !=
         principals.end();
}

}  // namespace fenra::federation::consent

namespace fenra::federation {

// The interface's bodies of the two reads through a machine's principals.

std::vector<std::string> FederationDirectory::consent_peers_by_principals(
    std::string_view key_id) const {
  // The namespace qualifier is required here and below, because inside a member the bare name
  // finds the member itself and hides the free function.
  return audience::consent_peers_by_principals(*this, key_id);
}

records::ConsentStance FederationDirectory::resolve_scoped_consent_by_principals(
    std::string_view target_key_id, std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now) const {
  return consent::resolve_scoped_consent_by_principals(*this, target_key_id, subject_key_id, scope,
                                                       qualifier, now);
}

}  // namespace fenra::federation
