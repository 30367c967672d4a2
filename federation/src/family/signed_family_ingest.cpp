/*
 * Decides whether a signed family version may be accepted, reporting refusal by exception and
 * acceptance by returning normally. A version of the accord family must first pass one of three
 * routes, then the recovery commitment check; versions of other families go straight to the
 * signature check on the row, which the accord family reaches last. The charter-only route lives
 * here and compares the offered version with the one the directory holds before it asks for any
 * quorum. Nothing is stored here: the directory is read through a const reference.
 */
#include "fenra/federation/family/signed_family_ingest.hpp"

#include <optional>
#include <string>
#include <vector>

#include "crossing/row_signers.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/accord_recovery.hpp"
#include "fenra/federation/accord/accord_roster_change.hpp"
#include "fenra/federation/accord/roster_majority.hpp"
#include "fenra/federation/family/recovery_commitments.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::federation::family {

namespace {

using records::FederationError;

// The accord gate: how the version came about must be one of the three verified routes.
void check_accord_route(const FederationDirectory& directory,
                        const records::SignedFamily& version) {
  // The routes are tried in turn and the first that holds ends the search. A route that does not
  // fit answers false, so the refusal below is reached when all three have declined; an exception
  // from a route leaves the gate at once, without trying the others.
  if (check_accord_charter_only_version(directory, version)) return;
  if (accord::verify_accord_recovery(directory, version)) return;
  if (accord::verify_accord_roster_change(directory, version)) return;
  throw FederationError(records::federation_error::ConstitutionalFamilyReserved{
      version.family.family_key_id, version.authority_key_id});
}

// This version's own recovery statement, handed to the commitment check.
std::optional<base::json::Value> recovery_statement_of(const records::SignedFamily& version) {
  // A version with no proof, or with a proof of another kind, gives an empty result, so the
  // commitment check still runs for it but without a statement. The kind is tested as a string
  // first because the envelope is free-form JSON.
  if (!version.supersede_proof) return std::nullopt;
  const base::json::Value& envelope = version.supersede_proof->change_envelope;
  const base::json::Value* kind = envelope.find("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != accord::kAccordRecoveryKind) {
    return std::nullopt;
  }
  return envelope;
}

}  // namespace

void ingest_signed_family(const FederationDirectory& directory,
                          const records::SignedFamily& version) {
  if (version.family.family_key_id == founders::kAccordFamilyKeyId) {
    // The route is settled before the commitments are examined, so a version that came about in no
    // accepted way is refused with the reserved-family error, not a commitment error.
    check_accord_route(directory, version);
    check_accord_recovery_commitments(directory, version, recovery_statement_of(version));
  }
  // The signatures are checked over the signing value built from the family content, with the
  // authority's pair and the cosignatures passed together. This runs for the accord family too:
  // passing a route does not replace the row's own signatures.
  crossing::verify_row_signers(directory, "family",
                               records::signing_value(codecs::family_value(version.family)),
                               version.authority_key_id, version.scrub_signature_classical,
                               version.scrub_signature_pqc, version.cosignatures);
}

bool check_accord_charter_only_version(const FederationDirectory& directory,
                                       const records::SignedFamily& version) {
  if (!version.supersede_proof) return false;
  const records::GroupSupersedeProof& proof = *version.supersede_proof;
  const records::Family& offered = version.family;
  // The comparison is with the version the directory holds now. With no held version there is
  // nothing to amend, so a first version cannot use this route.
  const std::optional<records::Family> held = directory.lookup_family(offered.family_key_id);
  if (!held) return false;
  // Only the charter, the chain link and the row hash may differ; the cheap comparisons come
  // before any hashing or signature work.
  if (offered.family_name != held->family_name || offered.members != held->members ||
      offered.founded_at != held->founded_at ||
      offered.consensus_protocol != held->consensus_protocol ||
      offered.consensus_protocol_entrenched != held->consensus_protocol_entrenched ||
      offered.dissolved_at != held->dissolved_at ||
      proof.prior_persist_row_hash != held->persist_row_hash) {
    return false;
  }
  // The envelope must name the hash recomputed from the offered family, not one the row claims for
  // itself. That ties the quorum's signatures to this exact content, so a proof gathered for one
  // charter text cannot carry another.
  const base::json::Value* next = proof.change_envelope.find("next_persist_row_hash");
  const std::string computed = codecs::family_row_hash(offered);
  if (next == nullptr || !next->is_string() || next->as_string() != computed) return false;
  try {
    directory.verify_membership_quorum(records::RosteredCohort::family, offered.family_key_id,
                                       proof.change_envelope, proof.quorum_signatures);
  } catch (const FederationError& error) {
    // A backend failure says nothing about the version, so it is passed on and not read as a
    // failed quorum. Other federation errors mean the quorum did not hold, and false lets the gate
    // try its remaining routes.
    if (error.kind() == FederationError::Kind::Backend) throw;
    return false;
  }
  return check_live_roster_majority(directory, offered.family_key_id, proof);
}

// The voters are taken from the directory's active members, not from the member list in the
// offered version, so a version cannot choose who is counted for it.
bool check_live_roster_majority(const FederationDirectory& directory,
                                std::string_view family_key_id,
                                const records::GroupSupersedeProof& proof) {
  std::vector<std::string> roster;
  for (const records::FamilyMember& member : directory.active_family_members(family_key_id)) {
    roster.push_back(member.key_id);
  }
  return accord::verify_roster_majority(directory, roster, proof);
}

}  // namespace fenra::federation::family
