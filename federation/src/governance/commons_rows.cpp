#include "fenra/federation/governance/commons_rows.hpp"

#include <string>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "governance/roster_cosignature_count.hpp"

namespace fenra::federation::governance {

std::optional<CohortReverseQuorum> cohort_reverse_quorum_policy(
    const FederationDirectory& directory, records::RosteredCohort cohort,
    std::string_view cohort_key_id) {
  std::optional<ReverseQuorumTerms> terms = reverse_quorum_terms(directory, cohort, cohort_key_id);
  if (!terms || !terms->policy) return std::nullopt;
  return CohortReverseQuorum{*terms->policy, std::move(terms->roster)};
}

std::uint64_t count_member_signatures(const FederationDirectory& directory,
                                      const records::Attestation& row,
                                      const std::vector<std::string>& roster) {
  return count_roster_signers(directory, row, attestation_signers(row), roster).size();
}

void put_gated_attestation(const FederationDirectory& directory, const records::Attestation& row) {
  // The authored write is the one the backends gate as this node's own: admission runs before
  // anything is stored, so a refusal leaves nothing behind.
  directory.put_attestation_authored(records::SignedAttestation{row});
}

}  // namespace fenra::federation::governance
