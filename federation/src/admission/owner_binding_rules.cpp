/*
 * Applies the limits on who may bind themselves as owner of a node. One check refuses a second
 * owner, and asks for the node's own co-signature once the node has been through a reclaim. The
 * other keeps a minor from announcing an owner binding at federation scope, directly or through a
 * supersedes. Rows that do not concern an owner binding pass both untouched.
 */
#include "fenra/federation/admission/owner_binding_rules.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admission/steward_binding.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/governance/commons_rows.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

namespace {

namespace fe = records::federation_error;
using records::Attestation;
using records::FederationError;

// The rule number of the ownerless-lock reclaim among the admission rules of `withdraws` rows.
constexpr std::uint8_t kReclaimWithdrawsRule = 5;

bool is_owner_binding(const Attestation& row) {
  return row.attestation_type == "delegates_to" &&
         is_owner_binding_envelope(row.attestation_envelope);
}

// A single reclaim row is enough, whatever its age or what was bound afterwards, so a node once
// reclaimed stays marked while that row is listed.
bool was_reclaimed(const std::vector<Attestation>& about_node) {
  for (const Attestation& row : about_node) {
    if (row.attestation_type == "withdraws" &&
        row.withdraws_admission_rule == kReclaimWithdrawsRule)
      return true;
  }
  return false;
}

// Whether the row announces an owner binding: its own envelope marks one, or a supersedes names
// a stored delegates_to that does.
bool announces_owner_binding(const FederationDirectory& directory, const Attestation& row) {
  if (row.attestation_type == "delegates_to")
    return is_owner_binding_envelope(row.attestation_envelope);
  if (row.attestation_type != "supersedes") return false;
  if (is_owner_binding_envelope(row.attestation_envelope)) return true;
  if (!row.attestation_envelope.is_object()) return false;
  const base::json::Value* reference = row.attestation_envelope.find("references_attestation_id");
  if (reference == nullptr || !reference->is_string()) return false;
  const std::optional<Attestation> referenced = directory.get_attestation(reference->as_string());
  return referenced && is_owner_binding(*referenced);
}

}  // namespace

void check_owner_binding_claim(const FederationDirectory& directory, const Attestation& row) {
  if (!is_owner_binding(row)) return;
  const std::string& node = row.attested_key_id;
  const std::string& claimant = row.attesting_key_id;
  for (const std::string& owner : owner_bindings_of(directory, node)) {  // ascending
    // The current owner may bind again without conflict, though the reclaim rule below still
    // applies to it.
    if (owner == claimant) continue;
    throw FederationError(fe::NodeAlreadyOwned{node, owner, claimant});
  }
  if (!was_reclaimed(directory.list_attestations_for(node))) return;
  // Counts signatures from the node alone, so a co-signature by some other key does not satisfy
  // this.
  if (governance::count_member_signatures(directory, row, {node}) > 0) return;
  throw FederationError(fe::OwnershipReclaimRefused{
      node, row.attestation_id, records::ReclaimRefusalReason::FreshBindingNotCosignedByNode,
      "node " + node +
          " has been through a VR 3.2 reclaim, so its fresh owner-binding MUST be "
          "co-signed by " +
          node + " itself (ceremony step 4); the row carries no verifying co-signature from it"});
}

// The scope test costs nothing and comes first, the announcement test may read one stored row, and
// the age lookup comes last. Just the band `minor` is refused; any other band returned by age_band
// passes.
void check_minor_owner_binding_at_federation(const FederationDirectory& directory,
                                             const Attestation& row) {
  if (row.cohort_scope != "federation") return;
  if (!announces_owner_binding(directory, row)) return;
  if (age_band(directory, row.attesting_key_id) != AgeBand::minor) return;
  throw FederationError(fe::WriteScopeRefused{records::WriteScopeRefusal{
      records::WriteScopeRefusal::Kind::MinorOwnerBindingAtFederation, row.cohort_scope}});
}

}  // namespace fenra::federation::admission
