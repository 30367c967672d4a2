/*
 * Finds the grant, if there is one, by which a subject key holds a scope under a root that the
 * asking key trusts. The subject's attestations are read once and filtered, and three planes are
 * then tried in order: the attesting key itself, a family whose members signed the statement, and
 * a role conferred through the accord. The first valid trust root decides, so a delegation wins
 * over a family quorum that would also pass. The wrappers fill in the anchors or pass the node's
 * key as the asking one.
 */
#include "fenra/federation/trust_root/conferral.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "admission/steward_binding.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "fenra/federation/trust_root/current_delegations.hpp"
#include "fenra/federation/trust_root/family_quorum.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using records::Attestation;
using records::FederationError;
using records::TrustedGrant;

// The result points into rows, so the caller must keep that storage alive and unchanged while it
// uses the pointers. Order follows rows, which later decides which statement is tried first.
std::vector<const Attestation*> standing_conferrals_for(std::span<const Attestation> rows,
                                                       std::string_view key_id,
                                                       const std::set<std::string>& withdrawn,
                                                       const base::Instant& now,
                                                       std::string_view scope) {
  std::vector<const Attestation*> out;
  for (const Attestation& row : rows) {
    if (row.attestation_type != "supersedes" && row.attestation_type != "delegates_to") continue;
    // A key cannot confer a scope on itself, so rows where attester and subject are the same are
    // dropped here.
    if (row.attested_key_id != key_id || row.attesting_key_id == key_id) continue;
    if (!withdrawn.empty() && withdrawn.contains(row.attestation_id)) continue;
    if (!detail::unexpired(row, now) || row.tier != "federation") continue;
    if (!trust_dimension_matches(row.attestation_envelope, kConfersLabel)) continue;
    if (!scope_set_contains(row.attestation_envelope, scope)) continue;
    out.push_back(&row);
  }
  return out;
}

std::optional<TrustedGrant> resolve_conferral_against_root(
    const FederationDirectory& directory, std::string_view user_key_id,
    std::string_view subject_key_id, std::string_view scope, std::span<const std::string> anchors,
    const Clock& clock) {
  const std::vector<Attestation> rows = directory.list_attestations_for(subject_key_id);
  const std::set<std::string> withdrawn = admission::withdrawn_attestation_ids(rows);
  // One clock reading serves the whole filter, so two rows with the same expiry cannot be judged
  // differently.
  const base::Instant now = clock();

  // Superseded statements have to go before any plane runs, because both the delegation and the
  // family plane walk this list. Its pointers refer to the local rows above.
  const std::vector<const Attestation*> in_force = current_delegations(
      directory, standing_conferrals_for(rows, subject_key_id, withdrawn, now, scope));

  // Delegation plane: each distinct attester once, with its first statement.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::string> attesters;
  for (const Attestation* row : in_force) {
    // The insert succeeds only for an attester not seen before. Statements s1 by A, s2 by B and s3
    // by A leave the pairs (A, s1) and (B, s2), so A's trust root is evaluated once.
    if (attesters.insert(row->attesting_key_id).second)
      pairs.emplace_back(row->attesting_key_id, row->attestation_id);
  }
  for (const auto& [attester, statement] : pairs) {
    records::TrustRootVerdict verdict = trust_root_valid(directory, user_key_id, attester, clock);
    if (verdict.valid)
      return TrustedGrant{attester, statement, std::move(verdict),
                          records::ConferralPlane::Delegation};
  }

  // Family plane: every statement, each (family, statement) pair tallied once.
  std::set<std::string> tallied;
  for (const Attestation* row : in_force) {
    std::vector<records::Family> families;
    try {
      families = directory.list_families_for_member(row->attesting_key_id);
    } catch (const FederationError& error) {
      // A directory that does not support family listing leaves families empty, so this statement
      // adds nothing and the accord plane can still answer. Other directory errors reach the
      // caller.
      if (!detail::is_proxy_unsupported(error)) throw;
    }
    for (const records::Family& family : families) {
      // The unit separator keeps the joined ids apart: without it, family "ab" with statement "c"
      // and family "a" with statement "bc" would share one entry and the second would be skipped.
      if (!tallied.insert(family.family_key_id + '\x1f' + row->attestation_id).second) continue;
      const records::CharterQuorum tally = tally_family_signatures(directory, *row, family);
      // The signature count comes first, so the trust root of a family is evaluated only once its
      // quorum is met.
      if (tally.distinct_holders < tally.required) continue;
      records::TrustRootVerdict verdict =
          trust_root_valid(directory, user_key_id, family.family_key_id, clock);
      if (verdict.valid)
        return TrustedGrant{family.family_key_id, row->attestation_id, std::move(verdict),
                            records::ConferralPlane::FamilyQuorum};
    }
  }

  // Accord plane.
  if (!accord::has_accord_conferred_role(directory, subject_key_id, scope, anchors))
    return std::nullopt;
  // On this plane the subject key itself must be valid under the asking key, since no attester or
  // family stands between them.
  records::TrustRootVerdict verdict =
      trust_root_valid(directory, user_key_id, subject_key_id, clock);
  if (!verdict.valid) return std::nullopt;
  // No single statement carries this grant, so the subject's id fills both the root and the
  // statement field.
  return TrustedGrant{std::string(subject_key_id), std::string(subject_key_id), std::move(verdict),
                      records::ConferralPlane::AccordCoScrub};
}

std::optional<TrustedGrant> capability_roots_to_trusted_root(const FederationDirectory& directory,
                                                             std::string_view user_key_id,
                                                             std::string_view subject_key_id,
                                                             std::string_view scope) {
  const std::vector<std::string> seated = accord::accord_holder_bootstrap_anchor();
  const std::vector<std::string> anchors(seated.begin(), seated.end());
  return resolve_conferral_against_root(directory, user_key_id, subject_key_id, scope, anchors);
}

std::optional<TrustedGrant> resolve_infra_conferral(const FederationDirectory& directory,
                                                    std::string_view node_key_id,
                                                    std::string_view key_id,
                                                    std::string_view duty) {
  return capability_roots_to_trusted_root(directory, node_key_id, key_id, duty);
}

// Gives the node's own key id, or throws NodeIdentityUnset carrying the operation and the purpose,
// so a caller never has to handle an empty identity.
std::string node_key_for(const FederationDirectory& directory, std::string_view operation,
                         std::string_view needed_for) {
  std::optional<std::string> self = directory.node_key_id();
  if (!self)
    throw FederationError(records::federation_error::NodeIdentityUnset{std::string(operation),
                                                                       std::string(needed_for)});
  return std::move(*self);
}

}  // namespace fenra::federation::trust_root
