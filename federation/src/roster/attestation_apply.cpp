#include "fenra/federation/roster/attestation_apply.hpp"

#include <optional>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/record_peek.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::federation::roster {
namespace {

constexpr std::string_view kLogTarget = "fenra_persist::federation";
constexpr std::uint64_t kEnvelopeCap = 1'048'576;

using Refusal = records::AttestationApplyRefusal;

records::ReplicatedAttestationOutcome refused(Refusal reason) {
  return records::Refused<Refusal>{reason};
}

// RFC 8785 bytes of an offered envelope within the size cap.
std::string canonical_envelope(const base::json::Value& envelope) {
  std::string bytes;
  try {
    bytes = base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& e) {
    throw records::FederationError::invalid_argument(std::string("envelope canonicalize: ") +
                                                     e.what());
  }
  if (bytes.size() > kEnvelopeCap) {
    throw records::FederationError(
        records::federation_error::EnvelopeTooLarge{bytes.size(), kEnvelopeCap});
  }
  return bytes;
}

// The held row against the offer: unchanged when the offer's own row hash matches; a re-signed
// copy of the same content is "already_present_identical"; anything else conflicts.
records::ReplicatedAttestationOutcome held_verdict(const records::Attestation& held,
                                                   const records::Attestation& offer,
                                                   const std::string& canonical) {
  records::Attestation copy = offer;
  records::normalize_timestamp_precision(copy.attestation_envelope);
  if (codecs::attestation_row_hash(copy) == held.persist_row_hash) return records::Unchanged{};
  if (held.original_content_hash == offer.original_content_hash &&
      held.attesting_key_id == offer.attesting_key_id && held.scrub_key_id == offer.scrub_key_id) {
    const auto digest = crypto::sha256(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
    if (base::hex_encode(digest) == offer.original_content_hash)
      return refused(Refusal::already_present_identical);
  }
  return refused(Refusal::conflicting_attestation);
}

bool is_structural_composer(const records::Attestation& row) {
  const std::string& type = row.attestation_type;
  if (type != "recants" && type != "withdraws" && type != "supersedes") return false;
  const base::json::Value* referenced = row.attestation_envelope.find("references_attestation_id");
  return referenced != nullptr && referenced->is_string();
}

}  // namespace

bool is_store_conflict_error(const records::FederationError& error) {
  using Kind = records::FederationError::Kind;
  if (error.kind() == Kind::Conflict) return true;
  if (error.kind() != Kind::Backend) return false;
  const std::string& message = error.detail();
  for (std::string_view marker : {"UNIQUE constraint", "duplicate key", "SQLSTATE 23505"}) {
    if (message.find(marker) != std::string::npos) return true;
  }
  return false;
}

void rewrap_after_admit(const RewrapToNewRecipient& rewrap, std::string_view owner_key_id,
                        std::string_view device_key_id) noexcept {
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

records::ReplicatedAttestationOutcome apply_replicated_attestation_with_origin(
    const FederationDirectory& directory, const records::SignedAttestation& offer,
    const AttestationWriteOrigin& origin, const RewrapToNewRecipient& rewrap) {
  const records::Attestation& row = offer.attestation;
  std::optional<std::pair<std::string, std::string>> owner_binding;
  if (row.attestation_type == "delegates_to" &&
      records::is_owner_binding_envelope(row.attestation_envelope) && !row.attested_key_id.empty())
    owner_binding.emplace(row.attesting_key_id, row.attested_key_id);
  const bool composer = is_structural_composer(row);

  bool lookup_available = true;
  std::optional<records::Attestation> held;
  try {
    held = directory.get_attestation(row.attestation_id);
  } catch (const records::FederationError& error) {
    if (error.kind() != records::FederationError::Kind::Unsupported) throw;
    lookup_available = false;
  }
  if (held) return held_verdict(*held, row, canonical_envelope(row.attestation_envelope));

  records::AttestationOutcome written;
  try {
    written = directory.put_attestation_with_origin(offer, origin);
  } catch (const records::FederationError& error) {
    if (is_store_conflict_error(error)) return refused(Refusal::store_conflict);
    throw;
  }

  if (composer && lookup_available && !directory.get_attestation(row.attestation_id))
    return records::Deduplicated{};
  if (written == records::AttestationOutcome::AlreadyHeld) return records::Unchanged{};
  if (owner_binding) rewrap_after_admit(rewrap, owner_binding->first, owner_binding->second);
  return records::Inserted{};
}

}  // namespace fenra::federation::roster
