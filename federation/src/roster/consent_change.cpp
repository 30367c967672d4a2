/*
 * Stores an attestation and, if it changes a consent list, re-wraps to the recipient concerned. A
 * row counts as a change when it names a replication target itself, or when it recants, withdraws
 * or supersedes an earlier row of the same attester that named one. The affected pair is worked
 * out before the write and used only after a real insert.
 */
#include "fenra/federation/roster/consent_change.hpp"

#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::roster {
namespace {

constexpr std::string_view kLogTarget = "fenra_persist::federation";

// Accepts a null object and treats a member of another type as absent, so callers need a single
// null test.
const base::json::Value* string_member(const base::json::Value* object, std::string_view name) {
  if (object == nullptr) return nullptr;
  const base::json::Value* member = object->find(name);
  return member != nullptr && member->is_string() ? member : nullptr;
}

// The (owner, recipient) pair whose consent list the row may change, worked out before the write.
std::optional<std::pair<std::string, std::string>> consent_list_change(
    const FederationDirectory& directory, const records::Attestation& row) {
  // The direct case: the row itself is a replication consent.
  if (auto target = consent_replication_target(row))
    return std::pair(row.attesting_key_id, *target);

  const std::string& type = row.attestation_type;
  if (type != "recants" && type != "withdraws" && type != "supersedes") return std::nullopt;
  const base::json::Value* referenced = row.attestation_envelope.find("references_attestation_id");
  if (referenced == nullptr || !referenced->is_string()) return std::nullopt;

  std::optional<records::Attestation> held;
  try {
    // A failed lookup is logged and counts as no change, so it cannot stop the write that follows.
    held = directory.get_attestation(referenced->as_string());
  } catch (const records::FederationError& error) {
    base::log::warn(
        kLogTarget, "consent list change: lookup failed (#963)",
        {{"error", std::string_view(error.what())}, {"target", referenced->as_string()}});
    return std::nullopt;
  }
  // Only the attester's own earlier row counts. A reference to somebody else's row changes no
  // list.
  if (!held || held->attesting_key_id != row.attesting_key_id) return std::nullopt;
  if (auto target = consent_replication_target(*held))
    return std::pair(held->attesting_key_id, *target);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> consent_replication_target(const records::Attestation& row) {
  const base::json::Value& envelope = row.attestation_envelope;
  const base::json::Value* dimension = string_member(&envelope, "dimension");
  if (dimension == nullptr || dimension->as_string() != "consent:replication:v1")
    return std::nullopt;
  // The top-level member wins. The payload is consulted only when that one is missing or not a
  // string.
  const base::json::Value* named = string_member(&envelope, "for_key_id");
  if (named == nullptr) {
    const base::json::Value* payload = envelope.find("payload");
    if (payload != nullptr && payload->is_object() && !payload->as_object().empty())
      named = string_member(payload, "for_key_id");
  }
  // A consent that names the attester's own key has no other recipient, so it gives no target.
  if (named == nullptr || named->as_string() == row.attesting_key_id) return std::nullopt;
  return named->as_string();
}

records::AttestationOutcome put_attestation_with_consent_change(
    const FederationDirectory& directory, const records::SignedAttestation& attestation,
    const AttestationWriteOrigin& origin, const AdmitAndStoreAttestation& admit_and_store,
    const RewrapToNewRecipient& rewrap) {
  // Must precede the write, so that the referenced row is read as it stood before this one landed.
  const auto change = consent_list_change(directory, attestation.attestation);
  const records::AttestationOutcome outcome = admit_and_store(attestation, origin);
  // A row that was already held triggers nothing. A FederationError from the re-wrap is logged
  // rather than thrown, so the stored row is still reported as inserted.
  if (outcome == records::AttestationOutcome::Inserted && change)
    rewrap_after_admit(rewrap, change->first, change->second);
  return outcome;
}

}  // namespace fenra::federation::roster
