/*
 * Reduces a list of statements to those still in force. A supersedes row stays only if its chain
 * of references leads back to a delegation by the same attester, and any statement is dropped once
 * its own attester has superseded it. Both tests read further rows from the directory, so the cost
 * grows with the number of statements.
 */
#include "fenra/federation/trust_root/current_delegations.hpp"

#include <optional>
#include <string>

#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using records::Attestation;

namespace {

std::optional<std::string> reference_of(const Attestation& row) {
  const std::optional<std::string_view> reference =
      detail::string_member(row.attestation_envelope, "references_attestation_id");
  if (!reference) return std::nullopt;
  return std::string(*reference);
}

}  // namespace

bool restates_delegation(const FederationDirectory& directory, const Attestation& statement) {
  std::optional<std::string> next = reference_of(statement);
  // The lookup budget also ends a chain that loops back on itself; running out counts as no
  // delegation found.
  for (int lookup = 0; lookup < kRestatementChainLookups; ++lookup) {
    if (!next) return false;
    const std::optional<Attestation> row = directory.get_attestation(*next);
    if (!row) return false;
    // Each step must belong to the original attester, so nobody can build a restatement on another
    // key's delegation.
    if (row->attesting_key_id != statement.attesting_key_id) return false;
    if (row->attestation_type == "delegates_to") return true;
    if (row->attestation_type != "supersedes") return false;
    next = reference_of(*row);
  }
  return false;
}

std::vector<const Attestation*> current_delegations(
    const FederationDirectory& directory, const std::vector<const Attestation*>& statements) {
  std::vector<const Attestation*> in_force;
  in_force.reserve(statements.size());
  for (const Attestation* statement : statements) {
    if (statement->attestation_type == "supersedes" && !restates_delegation(directory, *statement))
      continue;
    bool superseded = false;
    for (const Attestation& referencing :
         directory.list_attestations_referencing(statement->attestation_id)) {
      // Only the statement's own attester can replace it. The id comparison stops a row that
      // references itself from cancelling itself.
      if (referencing.attestation_type == "supersedes" &&
          referencing.attesting_key_id == statement->attesting_key_id &&
          referencing.attestation_id != statement->attestation_id) {
        superseded = true;
        break;
      }
    }
    if (!superseded) in_force.push_back(statement);
  }
  return in_force;
}

}  // namespace fenra::federation::trust_root
