/*
 * Decides how far a key may act as a server: canonical, mesh server or none. The subject must
 * first have an unexpired key record whose identity includes "node". Canonical is tried first and
 * rests on a role conferred by the accord and confirmed against the root; mesh server needs both
 * the key's own claim to the role and a live delegation from its owner. Whatever falls short of
 * both ends at none.
 */
#include "fenra/federation/trust_root/serve_tier.hpp"

#include <set>
#include <vector>

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/admission/withdrawn_rows.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

namespace {

constexpr std::string_view kServe = "infra:serve";

}  // namespace

std::string_view serve_tier_name(ServeTier tier) noexcept {
  switch (tier) {
    case ServeTier::MeshServer:
      return "mesh_server";
    case ServeTier::Canonical:
      return "canonical";
    // None leaves the switch, so it shares the final return with any value outside the
    // enumerators.
    case ServeTier::None:
      break;
  }
  return "none";
}

// Looks for one row that passes every test by itself; conditions met by different rows do not add
// up.
bool owner_confers_role(const FederationDirectory& directory, std::string_view subject_key_id,
                        std::string_view owner_key_id, std::string_view role,
                        const Clock& clock) {
  const std::vector<records::Attestation> rows = directory.list_attestations_for(subject_key_id);
  // Withdrawals are gathered from the same listing, so only those among the rows listed for the
  // subject can count.
  const std::set<std::string> withdrawn = admission::withdrawn_attestation_ids(rows);
  const base::Instant now = clock();
  for (const records::Attestation& row : rows) {
    if (row.attestation_type != "delegates_to") continue;
    if (row.attested_key_id != subject_key_id) continue;
    if (row.attesting_key_id != owner_key_id) continue;
    // Matters when the owner and the subject are the same key: a key cannot confer the role on
    // itself.
    if (row.attesting_key_id == subject_key_id) continue;
    if (withdrawn.contains(row.attestation_id)) continue;
    if (!detail::unexpired(row, now)) continue;
    // The envelope can carry an end time of its own beside the row's expires_at, and either one is
    // enough to rule the row out.
    if (admission::envelope_valid_until_passed(row.attestation_envelope, now)) continue;
    if (row.tier != "federation") continue;
    // An unlabelled row passes here; only a row carrying one of the other trust labels is turned
    // away.
    if (!trust_dimension_matches(row.attestation_envelope, kConfersLabel)) continue;
    if (!scope_set_contains(row.attestation_envelope, role)) continue;
    return true;
  }
  return false;
}

ServeTier resolve_serve_tier(const FederationDirectory& directory, std::string_view subject_key_id,
                             std::string_view node_key_id, std::span<const std::string> anchors,
                             const Clock& clock) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(subject_key_id);
  if (!record) return ServeTier::None;
  if (!records::identity_type_set_has(record->identity_type, "node")) return ServeTier::None;
  // The end is exclusive: a key valid until 12:00 is already refused at 12:00 exactly.
  if (record->valid_until && !(clock() < *record->valid_until)) return ServeTier::None;
  const std::optional<std::string> owner = admission::owner_of(directory, subject_key_id);
  // Both tests must hold. The canonical tier asks for neither an owner nor a role claim in the key
  // record, which is why it is settled before those checks.
  if (accord::has_accord_conferred_role(directory, subject_key_id, kServe, anchors) &&
      resolve_conferral_against_root(directory, node_key_id, subject_key_id, kServe, anchors,
                                     clock)) {
    return ServeTier::Canonical;
  }
  // A claim in the key record is not enough by itself; the owner still has to confer the role.
  if (!records::key_claims_role(*record, kServe)) return ServeTier::None;
  if (!owner) return ServeTier::None;
  return owner_confers_role(directory, subject_key_id, *owner, kServe, clock)
             ? ServeTier::MeshServer
             : ServeTier::None;
}

ServeTier serve_tier_of(const FederationDirectory& directory, std::string_view subject_key_id,
                        std::string_view node_key_id, const Clock& clock) {
  const std::vector<std::string> anchors = accord::accord_holder_bootstrap_anchor();
  return resolve_serve_tier(directory, subject_key_id, node_key_id, anchors, clock);
}

}  // namespace fenra::federation::trust_root
