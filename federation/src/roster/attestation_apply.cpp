#include "fenra/federation/roster/attestation_apply.hpp"

#include <optional>
#include <string>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/federation/attestation_write_origin.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/duplicate_write.hpp"
#include "fenra/federation/rules/envelope_gate.hpp"
#include "fenra/records/record_peek.hpp"

namespace fenra::federation::roster {
namespace {

constexpr std::string_view kLogTarget = "fenra_persist::federation";

using Refusal = records::AttestationApplyRefusal;
using Kind = records::FederationError::Kind;

records::ReplicatedAttestationOutcome refused(Refusal reason) {
  return records::Refused<Refusal>{reason};
}

// recants / withdraws / supersedes naming the row they act on: the write path may absorb such a
// row into an equivalent one it already holds and store nothing under the offered id.
bool is_structural_composer(const records::Attestation& row) {
  const std::string& type = row.attestation_type;
  if (type != "recants" && type != "withdraws" && type != "supersedes") return false;
  if (!row.attestation_envelope.is_object()) return false;
  const base::json::Value* referenced = row.attestation_envelope.find("references_attestation_id");
  return referenced != nullptr && referenced->is_string();
}

// (owner, device) of an owner-binding delegation that names its device.
std::optional<std::pair<std::string, std::string>> owner_binding_device(
    const records::Attestation& row) {
  if (row.attestation_type != "delegates_to" || row.attested_key_id.empty() ||
      !records::is_owner_binding_envelope(row.attestation_envelope))
    return std::nullopt;
  return std::pair{row.attesting_key_id, row.attested_key_id};
}

}  // namespace

void rewrap_after_admit(const RewrapToNewRecipient& rewrap, std::string_view owner_key_id,
                        std::string_view device_key_id) {
  try {
    if (rewrap) rewrap(owner_key_id, device_key_id);
  } catch (const records::FederationError& error) {
    base::log::warn(kLogTarget,
                    "admitted; re-wrap of this node's epochs to the device failed and is left to "
                    "the pending-KeyGrant sweep (#916)",
                    {{"error", std::string_view(error.what())},
                     {"owner", owner_key_id},
                     {"device", device_key_id}});
  }
}

records::ReplicatedAttestationOutcome settle_replicated_attestation(
    const std::optional<records::Attestation>& held, const records::Attestation& incoming) {
  if (!held) return records::Inserted{};
  // The offer as the write path would store it: the row hash of a byte-identical re-offer then
  // matches the held one whatever number text or member order the sender used.
  if (rules::stable_attestation_row_hash(incoming) == held->persist_row_hash)
    return records::Unchanged{};
  if (held->original_content_hash == incoming.original_content_hash &&
      held->attesting_key_id == incoming.attesting_key_id &&
      held->scrub_key_id == incoming.scrub_key_id) {
    // Same claimed content in another row form (re-signed, other scrub time): identical only
    // when the envelope really is that content.
    return rules::envelope_content_hash(incoming.attestation_envelope) ==
                   incoming.original_content_hash
               ? refused(Refusal::already_present_identical)
               : refused(Refusal::conflicting_attestation);
  }
  return refused(Refusal::conflicting_attestation);
}

records::ReplicatedAttestationOutcome apply_replicated_attestation_core(
    const FederationDirectory& directory, records::SignedAttestation attestation,
    std::optional<std::string_view> authenticated_peer_key_id) {
  const records::Attestation& row = attestation.attestation;
  const auto device = owner_binding_device(row);
  const bool composer = is_structural_composer(row);

  // Absent when the directory cannot look up the held row: the write path then decides alone.
  std::optional<records::ReplicatedAttestationOutcome> verdict;
  std::optional<records::Attestation> held;
  bool lookup_available = true;
  try {
    held = directory.get_attestation(row.attestation_id);
  } catch (const records::FederationError& error) {
    if (error.kind() != Kind::Unsupported) throw;
    lookup_available = false;
  }
  if (lookup_available) {
    if (held) rules::canonicalize_envelope(row.attestation_envelope);
    verdict = settle_replicated_attestation(held, row);
    if (!std::holds_alternative<records::Inserted>(*verdict)) return *verdict;
  }

  AttestationWriteOrigin origin = write_origin::Direct{};
  if (authenticated_peer_key_id)
    origin = write_origin::Synced{std::string(*authenticated_peer_key_id)};
  records::AttestationOutcome written;
  try {
    written = directory.put_attestation_with_origin(attestation, origin);
  } catch (const records::FederationError& error) {
    if (rules::is_duplicate_write(error)) return refused(Refusal::store_conflict);
    throw;
  }
  const bool already_held = written == records::AttestationOutcome::AlreadyHeld;

  // A composer the write path absorbed into an equivalent record leaves no row under its id.
  if (composer && verdict && !directory.get_attestation(row.attestation_id))
    return records::Deduplicated{};
  if (already_held) return records::Unchanged{};
  if (device) {
    rewrap_after_admit(
        [&directory](std::string_view owner, std::string_view recipient) {
          directory.rewrap_to_new_recipient(owner, recipient);
        },
        device->first, device->second);
  }
  return records::Inserted{};
}

}  // namespace fenra::federation::roster
