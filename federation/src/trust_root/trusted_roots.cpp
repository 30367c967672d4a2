/*
 * Turns the attestations issued by one key into the list of other keys it currently accepts as
 * roots. Withdrawn ids, acceptance edges, current delegations and the label check narrow the rows
 * one after another, each working on what the step before it left. The attested key ids that
 * remain are returned sorted.
 */
#include "fenra/federation/trust_root/trusted_roots.hpp"

#include <algorithm>
#include <set>

#include "admission/steward_binding.hpp"
#include "fenra/federation/trust_root/current_delegations.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using records::Attestation;

std::vector<std::string> trusted_roots_of(const FederationDirectory& directory,
                                          std::string_view key_id, const base::Instant& at) {
  std::vector<Attestation> rows;
  try {
    rows = directory.list_attestations_by(key_id);
  } catch (const records::FederationError& error) {
    // An unsupported proxy read counts as having no rows; other failures reach the caller.
    if (!detail::is_proxy_unsupported(error)) throw;
  }
  const std::set<std::string> withdrawn = admission::withdrawn_attestation_ids(rows);
  const std::vector<const Attestation*> candidates =
      acceptance_edges_to_others(rows, key_id, withdrawn, at);
  const std::vector<const Attestation*> current = current_delegations(directory, candidates);
  const std::set<std::string> excluded = unheld_unlabelled_delegations(directory, current);
  std::vector<std::string> roots;
  for (const Attestation* row : current) {
    if (excluded.empty() || !excluded.contains(row->attestation_id))
      roots.push_back(row->attested_key_id);
  }
  std::sort(roots.begin(), roots.end());
  // std::unique drops only neighbouring repeats, so the sort must come first.
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

}  // namespace fenra::federation::trust_root
