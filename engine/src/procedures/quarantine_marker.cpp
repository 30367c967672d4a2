// record_quarantine_marker (see quarantine_marker.hpp).

#include "fenra/engine/quarantine_marker.hpp"

#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"
#include "fenra/federation/crossing/attestation_hybrid.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine {

namespace {

using base::json::Value;
using federation::quarantine::kReleasedDimension;
using federation::quarantine::kWithheldDimension;
using records::FederationError;
using Refusal = QuarantineMarkerRefusal;

// The member's text when it is a JSON string of at least one byte; nothing is trimmed.
std::optional<std::string> non_empty_string(const Value& envelope, std::string_view name) {
  const Value* member = envelope.find(name);
  if (member == nullptr || !member->is_string() || member->as_string().empty()) return std::nullopt;
  return member->as_string();
}

// Whether `held` is a withheld marker about `key_id` (byte comparison).
bool is_withheld_marker_for(const records::Attestation& held, const std::string& key_id) {
  // The held row comes back from the directory under an id the caller chose, so its shape is
  // tested step by step; anything unexpected means "not such a marker" and raises no error.
  const Value& envelope = held.attestation_envelope;
  if (!envelope.is_object()) return false;
  const Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string() ||
      dimension->as_string() != kWithheldDimension) {
    return false;
  }
  const Value* subject = envelope.find("quarantines_key_id");
  return subject != nullptr && subject->is_string() && subject->as_string() == key_id;
}

// A verdict carrying a refusal means the marker was not stored; the default-constructed verdict
// returned at the end of record_quarantine_marker means it was.
QuarantineMarkerVerdict refused(Refusal refusal) { return QuarantineMarkerVerdict{refusal}; }

}  // namespace

// The switch has no default case, so compilers that warn about unhandled enumerators can point out
// a new refusal without a word. A value outside the enumeration yields an empty view.
std::string_view quarantine_marker_refusal_word(QuarantineMarkerRefusal refusal) {
  switch (refusal) {
    case Refusal::DimensionMismatch: return "dimension_mismatch";
    case Refusal::MalformedEnvelope: return "malformed_envelope";
    case Refusal::Unattributed: return "unattributed";
    case Refusal::NotFiledAgainstSubject: return "not_filed_against_subject";
    case Refusal::SubjectKeyUnknown: return "subject_key_unknown";
    case Refusal::UnverifiableSignature: return "unverifiable_signature";
    case Refusal::MarkerUnknown: return "marker_unknown";
    case Refusal::SlashUnauthorized: return "slash_unauthorized";
  }
  return "";
}

// Checks run in a fixed order and the first failure decides the verdict: envelope shape, the row's
// subject, a known key, the signature, the released marker, then authority. The directory is
// written only after all of them pass. Refusals are returned as values, while other faults leave
// as exceptions.
QuarantineMarkerVerdict record_quarantine_marker(const federation::FederationDirectory& directory,
                                                 const records::SignedAttestation& marker) {
  const records::Attestation& row = marker.attestation;
  const Value& envelope = row.attestation_envelope;

  // An envelope that is no object, or has no members, counts as a wrong dimension and not as a
  // malformed envelope; the latter is kept for markers whose dimension was recognised.
  if (!envelope.is_object() || envelope.as_object().empty()) {
    return refused(Refusal::DimensionMismatch);
  }
  const Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string() ||
      (dimension->as_string() != kWithheldDimension &&
       dimension->as_string() != kReleasedDimension)) {
    return refused(Refusal::DimensionMismatch);
  }
  const bool release = dimension->as_string() == kReleasedDimension;

  const std::optional<std::string> subject = non_empty_string(envelope, "quarantines_key_id");
  // Only the presence of community_id is required at this point; its value isn't compared with
  // anything in this function.
  if (!subject || !non_empty_string(envelope, "community_id")) {
    return refused(Refusal::MalformedEnvelope);
  }
  // A withheld marker may name one too; it is then held to the same check as a release's.
  const std::optional<std::string> released = non_empty_string(envelope, "releases_marker_id");
  if (release && !released) return refused(Refusal::MalformedEnvelope);

  // Has its own refusal word, so a marker without a delegation is told apart from one with a
  // broken envelope. Whether the signer has the authority is decided later.
  if (!non_empty_string(envelope, "delegation_id")) return refused(Refusal::Unattributed);

  // The signature check below is handed the envelope but not attested_key_id, so this comparison
  // is what ties the row's subject to the one named in the signed envelope.
  if (row.attested_key_id != *subject) return refused(Refusal::NotFiledAgainstSubject);

  // Before the signature: a marker about a key this node has never seen is not worth verifying.
  if (!directory.lookup_public_key(*subject)) return refused(Refusal::SubjectKeyUnknown);

  try {
    // Any FederationError raised here becomes the same refusal whatever its kind; other exception
    // types reach the caller.
    federation::crossing::verify_attestation_hybrid(directory, row.attesting_key_id, envelope,
                                                    row.scrub_signature_classical,
                                                    row.scrub_signature_pqc);
  } catch (const FederationError&) {
    return refused(Refusal::UnverifiableSignature);
  }

  if (released) {
    // The marker named must be held, be a withheld one and concern the same subject. A release for
    // key B that names a marker about key A is refused just like one naming an id that isn't held.
    const std::optional<records::Attestation> held = directory.get_attestation(*released);
    if (!held || !is_withheld_marker_for(*held, *subject)) return refused(Refusal::MarkerUnknown);
  }

  try {
    federation::admission::check_moderation_authority(directory, row);
  } catch (const FederationError& error) {
    // Only the unauthorized kind is a verdict on the marker. Any other kind is rethrown, so a
    // directory fault isn't reported as missing authority.
    if (error.kind() != FederationError::Kind::DelegatedScopeUnauthorized) throw;
    return refused(Refusal::SlashUnauthorized);
  }

  directory.put_attestation(marker);
  return QuarantineMarkerVerdict{};
}

}  // namespace fenra::engine
