#include "fenra/federation/rules/local_attestation_gate.hpp"

#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/federation/trust_root/trust_charter.hpp"

#include "fenra/federation/rules/local_attestation_envelope.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crossing/attestation_hybrid.hpp"
#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/federation/admission/attested_key.hpp"
#include "fenra/federation/admission/row_type_report.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/lineage/acceptance_edge.hpp"
#include "fenra/federation/namespaces/registry_rules.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

namespace {

namespace json = base::json;
using records::FederationError;

constexpr std::string_view kSelfScope = "self";
constexpr std::string_view kCapacityPrefix = "capacity:";
constexpr std::string_view kRevokedConsentDimension = "consent:state:revoked";

bool names_attester_as_subject(const records::LocalAttestationInput& input) {
  return std::find(input.subject_key_ids.begin(), input.subject_key_ids.end(),
                   input.attesting_key_id) != input.subject_key_ids.end();
}

}  // namespace

bool is_revoked_consent_dimension(std::string_view dimension) {
  return dimension.starts_with(kRevokedConsentDimension);
}

bool gate_local_row_type(const records::LocalAttestationInput& input,
                         const std::string& dimension) {
  if (input.cohort_scope != kSelfScope) {
    throw FederationError::invalid_argument(
        "local-tier attestations must be cohort_scope='self' (private to the producing "
        "occurrence until promotion; MRG §10.1.5 tier read-gate, AV-59) — got '" +
        input.cohort_scope + "'");
  }
  if (std::holds_alternative<namespaces::UnregisteredRow>(
          namespaces::row_type_of(input.attestation_type))) {
    admission::report_unregistered(input.attestation_type, "(local)");
  }
  const bool capacity_dimension = dimension.starts_with(kCapacityPrefix);
  if (capacity_dimension || input.attestation_type.starts_with(kCapacityPrefix)) {
    throw FederationError::invalid_argument(
        "capacity:* attestations are ineligible for the local tier (MRG §7.5 anti-Goodhart, "
        "AV-62): capacity is third-party-attested — federation-tier, signed, attesting_key_id "
        "!= attested_key_id — got '" +
        (capacity_dimension ? dimension : input.attestation_type) + "'");
  }
  const bool revocation =
      input.attestation_type == "withdraws" || is_revoked_consent_dimension(dimension);
  return revocation && names_attester_as_subject(input);
}

void check_local_signatures(const FederationDirectory& directory,
                            const records::LocalAttestationInput& input,
                            const json::Value& envelope, bool subject_side_revocation) {
  const bool classical = input.scrub_signature_classical.has_value();
  const bool pqc = input.scrub_signature_pqc.has_value();
  if (subject_side_revocation && (!classical || !pqc)) {
    throw FederationError::invalid_argument(
        "a subject-side revocation transiting the local tier requires a bound-hybrid signature "
        "(§10.1.3, AV-61): scrub_signature_classical + scrub_signature_pqc must be present and "
        "verify against the attester's registered pubkeys");
  }
  // An unsigned row defers its signature to promotion. Either half present means the row is
  // stored as signed, and a stored signature is later trusted as verified, so it is verified
  // now; a half alone fails the strict hybrid check rather than being stored unverified.
  if (!classical && !pqc) return;
  std::optional<std::string_view> pqc_half;
  if (pqc) pqc_half = *input.scrub_signature_pqc;
  try {
    (void)crossing::verify_attestation_hybrid(directory, input.attesting_key_id, envelope,
                                              input.scrub_signature_classical.value_or(""),
                                              pqc_half);
  } catch (const FederationError& error) {
    // The verifier knows no row; the refusal names the one being written when it has an id.
    const auto* fields = error.get<records::federation_error::FederationTierUnverified>();
    if (fields == nullptr || !input.attestation_id) throw;
    throw FederationError(records::federation_error::FederationTierUnverified{
        *input.attestation_id, fields->attesting_key_id, fields->reason});
  }
}

std::string check_local_attestation_input(const FederationDirectory& directory,
                                          const records::LocalAttestationInput& input,
                                          const json::Value& envelope, PlacedSubjects* placed) {
  const std::optional<std::string>& dimension = input.attestation_envelope.dimension;
  // A baked genesis id is never taken by a local write (its tier is never federation).
  if (input.attestation_id) {
    genesis::check_genesis_attestation_reserved(*input.attestation_id, input.attesting_key_id,
                                                input.cohort_scope);
  }
  check_local_attestation_envelope(input, envelope);
  if (!dimension) {
    throw FederationError::invalid_argument(
        "local attestation envelope must carry a \"dimension\" string");
  }
  check_local_signatures(directory, input, envelope, gate_local_row_type(input, *dimension));
  // A row about no one in particular is about its attester.
  const std::string& subject = input.attested_key_id.value_or(input.attesting_key_id);
  if (placed == nullptr || !placed->contains(subject)) {
    admission::resolve_attested_key(directory, subject);
    if (placed != nullptr) placed->insert(subject);
  }
  // A root charter written locally is held to the same commitment and recovery rules as one
  // that arrives: the attested key defaults to the attester, as the stored row's does.
  trust_root::check_root_charter(directory, input.attestation_type, input.attesting_key_id,
                                 subject, envelope);
  // So is a charter of another key's family: its one signature, when it carries one, is all that
  // can count toward that family's quorum.
  std::vector<records::ScrubSig> signatures;
  if (input.scrub_signature_classical)
    signatures.push_back({input.attesting_key_id, *input.scrub_signature_classical,
                          input.scrub_signature_pqc, std::nullopt});
  trust_root::admit_trust_charter(
      directory, trust_root::TrustCharterRow{input.attestation_type, input.attesting_key_id,
                                             subject, envelope, signatures});
  // The node's own acceptance edges name the head it serves for the root.
  std::optional<std::string_view> id;
  if (input.attestation_id) id = *input.attestation_id;
  lineage::check_acceptance_edge(
      directory, {id, input.attesting_key_id, input.attestation_type, subject, envelope},
      base::Instant::now(), /*authored_here=*/true);
  return *dimension;
}

void check_local_row(const records::Attestation& row, std::string_view attester_identity_type) {
  std::optional<std::string_view> dimension;
  if (row.attestation_envelope.is_object()) {
    const json::Value* member = row.attestation_envelope.find("dimension");
    if (member != nullptr && member->is_string()) dimension = member->as_string();
  }
  admission::gate_composer_dimension(row.attestation_type, dimension, attester_identity_type);
}

std::vector<std::string> attestation_subject_keys(const records::Attestation& row) {
  std::vector<std::string> subjects{row.attested_key_id};
  for (const std::string& id : row.subject_key_ids) {
    if (std::find(subjects.begin(), subjects.end(), id) == subjects.end()) subjects.push_back(id);
  }
  return subjects;
}

}  // namespace fenra::federation::rules
