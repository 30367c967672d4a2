/*
 * Looks for a withdrawal that applies to an attestation: it lists the rows that reference the id,
 * keeps the `withdraws` ones and runs the admission rule on each. The first row admitted decides
 * the result.
 */
#include "routes/drive/withdrawals.hpp"

#include <exception>
#include <vector>

#include "fenra/federation/admission/withdraws_rule.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::server::routes::drive {

std::variant<Withdrawal, std::string> rederive_withdrawals(
    const fenra::federation::FederationDirectory& directory, std::string_view attestation_id) {
  std::vector<records::Attestation> referencing;
  try {
    referencing = directory.list_attestations_referencing(attestation_id);
  } catch (const std::exception& error) {
    return "composers naming " + std::string(attestation_id) + ": " + error.what();
  }
  for (const records::Attestation& row : referencing) {
    if (row.attestation_type != "withdraws") continue;
    try {
      // A rule is a withdrawal admitted now, and so one that applies.
      if (fenra::federation::admission::rederive_withdraws_admission_rule(directory, row)) {
        return Withdrawal{row.attestation_id};
      }
    } catch (const records::FederationError& error) {
      // Not being admitted rules out this one row only. Another failure ends the search with its
      // text, since a withdrawal that could not be judged must not pass for an absent one.
      if (error.kind() == records::FederationError::Kind::WithdrawsNotAdmitted) continue;
      return "re-derive " + row.attestation_id + ": " + error.what();
    } catch (const std::exception& error) {
      return "re-derive " + row.attestation_id + ": " + error.what();
    }
  }
  return Withdrawal{};
}

}  // namespace fenra::server::routes::drive
