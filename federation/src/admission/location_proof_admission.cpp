/*
 * Admits a signed location proof after checking that its signer may speak for the subject.
 * Admission verifies the hybrid signature, looks for a live delegation when the signer is not the
 * subject, validates the cell, and last computes the row hash on its own copy of the proof. A
 * failed check leaves by exception, so a returned proof has passed them. The caller supplies the
 * time used for expiry.
 */
#include "fenra/federation/admission/location_proof_admission.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "fenra/base/text.hpp"
#include "fenra/codecs/location_proof.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/replication_policy/row_checks.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/signing_value.hpp"
#include "admission/steward_binding.hpp"
#include "crossing/attestation_hybrid.hpp"

namespace fenra::federation::admission {

namespace {

using records::FederationError;

// An envelope `valid_until` expires the edge only when it is a readable instant at or before
// `now`; a missing, non-text or unreadable one leaves the edge to its `expires_at`.
bool envelope_expired(const records::Attestation& edge, base::Instant now) {
  const base::json::Value* valid_until = edge.attestation_envelope.is_object()
                                             ? edge.attestation_envelope.find("valid_until")
                                             : nullptr;
  if (valid_until == nullptr || !valid_until->is_string()) return false;
  try {
    // An instant equal to now counts as expired, matching the expires_at test in
    // live_delegate_standing.
    return base::parse_rfc3339(valid_until->as_string()) <= now;
  } catch (const base::InstantParseError&) {
    return false;
  }
}

}  // namespace

void live_delegate_standing(const FederationDirectory& directory, std::string_view subject,
                            std::string_view candidate, base::Instant now) {
  if (subject.empty() || candidate.empty()) {
    throw FederationError::invalid_argument(
        "live_delegate_standing: subject and candidate must be non-empty");
  }
  // Delegations and their retractions are both read from the rows the subject issued, so one
  // listing serves the two passes below.
  const std::vector<records::Attestation> issued = directory.list_attestations_by(subject);
  const std::set<std::string> withdrawn = withdrawn_attestation_ids(issued);
  // A recants or withdraws row that names the candidate key cancels its delegations whatever the
  // order of the rows, so this pass must finish before an edge is judged. The withdrawn set covers
  // edges retracted by their id.
  bool recanted = false;
  for (const records::Attestation& row : issued) {
    if ((row.attestation_type == "recants" || row.attestation_type == "withdraws") &&
        row.attested_key_id == candidate) {
      recanted = true;
    }
  }
  bool any_retracted = false;
  bool any_expired = false;
  for (const records::Attestation& edge : issued) {
    if (edge.attestation_type != "delegates_to" || edge.attested_key_id != candidate) continue;
    // One live edge is enough, even after retracted or expired ones, so the flags matter only when
    // the loop ends without returning.
    if (recanted || withdrawn.contains(edge.attestation_id)) {
      any_retracted = true;
    } else if ((edge.expires_at && *edge.expires_at <= now) || envelope_expired(edge, now)) {
      any_expired = true;
    } else {
      return;
    }
  }
  // Retraction outranks expiry: with one withdrawn edge and one expired edge, the verdict is the
  // retracted one.
  const char* verdict = any_retracted ? "location_authority_delegation_retracted"
                        : any_expired ? "location_authority_delegation_expired"
                                      : "location_authority_no_delegation_edge";
  throw FederationError(records::federation_error::LocationAuthorityUnauthorized{
      std::string(subject), std::string(candidate), verdict});
}

records::LocationProof admit_signed_location_proof(const FederationDirectory& directory,
                                                   const records::SignedLocationProof& offered,
                                                   base::Instant now) {
  records::LocationProof proof = offered.location_proof;
  // The authority signs the proof's value form without its row hash; keys come from this
  // directory, never from the offer.
  crossing::verify_attestation_hybrid(
      directory, offered.authority_key_id,
      records::signing_value(codecs::location_proof_value(proof)),
      offered.scrub_signature_classical,
      offered.scrub_signature_pqc ? std::optional<std::string_view>(*offered.scrub_signature_pqc)
                                  : std::nullopt);
  // A subject signing for itself needs no delegation. For another signer, the id tested is the one
  // whose signature was just verified, which ties the delegation to the actual signer.
  if (offered.authority_key_id != proof.subject_key_id) {
    live_delegate_standing(directory, proof.subject_key_id, offered.authority_key_id, now);
  }
  (void)replication_policy::validate_location_cell(proof.cell_id, proof.cell_resolution);
  // Computed here on the local copy, so a row hash carried by the offer is replaced and never
  // relied on.
  proof.persist_row_hash = records::compute_persist_row_hash(codecs::location_proof_value(proof));
  return proof;
}

}  // namespace fenra::federation::admission
