/*
 * Decides whether a key's trust score reaches a gate's threshold. One evaluation yields admitted,
 * refused or failed, and two thin wrappers turn the last two into the error family of their
 * caller, so both paths share one decision.
 */
#include "fenra/federation/admission_gate.hpp"

#include <cmath>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {

std::string TrustScoringError::display() const {
  return (kind == Kind::KeyNotFound ? "key_id not found: " : "backend: ") + text;
}

// A threshold of zero or less, or a missing scorer, admits without asking for a score. With a
// threshold of 0.5, a score of 0.5 is admitted and an unknown key is refused with score 0.
TrustAdmission evaluate_trust_admission(const AdmissionGate& gate, std::string_view key_id) {
  if (gate.threshold <= 0.0 || !gate.scorer) return trust_admission::Admitted{};
  const auto answer = gate.scorer->score(key_id);
  double score = 0.0;  // an unknown key scores zero
  if (const auto* error = std::get_if<TrustScoringError>(&answer)) {
    // A scorer failure is kept apart from a low score: it must not pass as zero and be reported as
    // distrust.
    if (error->kind == TrustScoringError::Kind::Backend) {
      return trust_admission::Failed{"trust_scoring: " + error->display()};
    }
  } else {
    score = std::get<double>(answer);
  }
  // A NaN compares false and so is refused.
  if (score >= gate.threshold) return trust_admission::Admitted{};
  return trust_admission::Refused{std::string(key_id), score, gate.threshold};
}

namespace {

records::FederationError below_threshold(const trust_admission::Refused& refused) {
  return records::FederationError(records::federation_error::TrustBelowThreshold{
      refused.key_id, refused.score, refused.threshold});
}

}  // namespace

// A null gate means no gating. An admitted outcome matches neither branch and returns quietly.
void trust_scoring_gate(const AdmissionGate* gate, std::string_view key_id) {
  if (gate == nullptr) return;
  const TrustAdmission outcome = evaluate_trust_admission(*gate, key_id);
  if (const auto* refused = std::get_if<trust_admission::Refused>(&outcome)) {
    throw below_threshold(*refused);
  }
  if (const auto* failed = std::get_if<trust_admission::Failed>(&outcome)) {
    throw records::FederationError::backend(failed->text);
  }
}

// The same decision as above, thrown as BlobError for blob callers.
void blob_trust_scoring_gate(const AdmissionGate* gate, std::string_view key_id) {
  if (gate == nullptr) return;
  const TrustAdmission outcome = evaluate_trust_admission(*gate, key_id);
  if (const auto* refused = std::get_if<trust_admission::Refused>(&outcome)) {
    throw BlobError::trust_below_threshold(refused->key_id, refused->score, refused->threshold);
  }
  if (const auto* failed = std::get_if<trust_admission::Failed>(&outcome)) {
    throw BlobError::backend(failed->text);
  }
}

}  // namespace fenra::federation
