#include "fenra/federation/crossing/mesh_crossing.hpp"

#include <utility>

#include "crossing/attestation_hybrid.hpp"
#include "crossing/contextual_integrity_check.hpp"
#include "crossing/crossing_description.hpp"
#include "crossing/crossing_fields.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::crossing {
namespace {

using records::FederationError;
namespace fe = records::federation_error;

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

base::Instant crossing_instant_of(const records::TierPromotionCustody& custody) {
  if (const auto* actor = std::get_if<records::ActorSigned>(&custody))
    return actor->scrub_timestamp;
  const auto& co_scrub = std::get<records::NodeCoScrub>(custody);
  if (!co_scrub.cosigned_at) {
    throw FederationError::invalid_argument(
        "TierPromotionCustody::NodeCoScrub carries no `cosigned_at` \u2014 the co-signer stamps "
        "the moment it signed (VR 2.6.7); the crossing does not stamp on its behalf, because "
        "that instant is written into the row and must be the same on every backend");
  }
  try {
    return base::parse_rfc3339_strict(*co_scrub.cosigned_at);
  } catch (const base::InstantParseError& error) {
    throw FederationError::invalid_argument(
        "`cosigned_at` " +
        base::quoted_debug(*co_scrub.cosigned_at, base::DebugEscapes::kUnicodeControls) +
        " is not RFC-3339: " + error.what());
  }
}

// The row's actor signed at write; this node adds its co-scrub after both signatures verify.
void apply_co_scrub(const FederationDirectory& directory, const records::NodeCoScrub& co_scrub,
                    const std::string& stored_hash, base::Instant at, records::Attestation& row) {
  if (row.scrub_signature_classical.empty())
    throw FederationError(fe::NoActorSignature{row.attestation_id, row.attesting_key_id});
  if (co_scrub.cosigner_key_id == row.attesting_key_id) {
    throw FederationError::invalid_argument(
        "attestation " + row.attestation_id + ": a co-scrub by the attester " +
        row.attesting_key_id +
        " is a re-sign, not custody \u2014 pass TierPromotionCustody::ActorSigned");
  }
  if (stored_hash != row.original_content_hash) {
    throw FederationError(
        fe::PromotionMovedThePreimage{row.attestation_id, row.original_content_hash, stored_hash});
  }
  (void)verify_attestation_hybrid(directory, row.attesting_key_id, row.attestation_envelope,
                                  row.scrub_signature_classical,
                                  optional_view(row.scrub_signature_pqc));
  (void)verify_attestation_hybrid(directory, co_scrub.cosigner_key_id, row.attestation_envelope,
                                  co_scrub.scrub_signature_classical,
                                  std::string_view(co_scrub.scrub_signature_pqc));
  row.additional_scrubs.push_back({co_scrub.cosigner_key_id, co_scrub.scrub_signature_classical,
                                   co_scrub.scrub_signature_pqc, rfc3339_millis(at)});
}

// The actor signs the crossing over the stored bytes; its signature replaces the row's.
void apply_actor_signature(const FederationDirectory& directory, const records::ActorSigned& actor,
                           const std::string& stored_hash, records::Attestation& row) {
  if (actor.scrub_key_id != row.attesting_key_id) {
    throw FederationError(
        fe::CustodyIsNotTheActor{row.attestation_id, row.attesting_key_id, actor.scrub_key_id});
  }
  const std::string offered_hash =
      crossing_canonicalize(actor.attestation_envelope).sha256_hex;
  if (offered_hash != stored_hash) {
    throw FederationError(
        fe::PromotionMovedThePreimage{row.attestation_id, stored_hash, offered_hash});
  }
  (void)verify_attestation_hybrid(directory, row.attesting_key_id, row.attestation_envelope,
                                  actor.scrub_signature_classical,
                                  optional_view(actor.scrub_signature_pqc));
  row.original_content_hash = stored_hash;
  row.scrub_key_id = actor.scrub_key_id;
  row.scrub_signature_classical = actor.scrub_signature_classical;
  row.scrub_signature_pqc = actor.scrub_signature_pqc;
  row.scrub_timestamp = actor.scrub_timestamp;
}

// Every co-scrub the row held before the crossing must verify too; `count` of them.
void verify_earlier_scrubs(const FederationDirectory& directory, const records::Attestation& row,
                           std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    const records::ScrubSig& scrub = row.additional_scrubs[index];
    try {
      (void)verify_attestation_hybrid(directory, scrub.scrub_key_id, row.attestation_envelope,
                                      scrub.scrub_signature_classical,
                                      optional_view(scrub.scrub_signature_pqc));
    } catch (const FederationError& error) {
      const auto* unverified = error.get<fe::FederationTierUnverified>();
      if (unverified == nullptr) throw;
      throw FederationError(
          fe::FederationTierUnverified{row.attestation_id, unverified->attesting_key_id,
                                       "additional_scrubs[" + std::to_string(index) +
                                           "] at the crossing: " + unverified->reason});
    }
  }
}

}  // namespace

MeshCrossingStep prepare_mesh_crossing(const std::optional<std::string>& node_key_id,
                                       const FederationDirectory& directory,
                                       const records::Attestation& stored,
                                       const records::ContextualIntegrity& description,
                                       const records::TierPromotionCustody& custody) {
  // The node's key id is the one the directory reports to the admission rules; a crossing is a
  // local write, so no peer rule (de-admission of a sender) applies to it.
  (void)node_key_id;
  if (stored.tier == "federation")
    return records::mesh_crossing_outcome::AlreadyInMesh{stored.attestation_id};

  const base::Instant at = crossing_instant_of(custody);
  records::Attestation row = stored;
  const std::string stored_hash =
      crossing_canonicalize(stored.attestation_envelope).sha256_hex;
  // The crossed row is written back whole: its envelope column in the storage-stable form, as
  // every write of a signed envelope stores it (the canonical bytes, so every signature, stay;
  // crossing_canonicalize has just proved the form exists).
  records::ensure_storage_stable_envelope(row.attestation_envelope);

  const std::size_t earlier_scrubs = row.additional_scrubs.size();
  records::CrossingCustody reported = records::crossing_custody::ActorSigned{};
  if (const auto* co_scrub = std::get_if<records::NodeCoScrub>(&custody)) {
    apply_co_scrub(directory, *co_scrub, stored_hash, at, row);
    reported = records::crossing_custody::ActorSignedNodeCoScrubbed{
        *row.additional_scrubs.back().cosigned_at};
  } else {
    apply_actor_signature(directory, std::get<records::ActorSigned>(custody), stored_hash, row);
  }
  verify_earlier_scrubs(directory, row, earlier_scrubs);

  row.tier = "federation";
  row.promoted_at = at;
  row.pqc_completed_at = at;

  // The admission rules a row newly standing at federation tier must meet, judged on the row as
  // it will be stored: a `config:` renewal replaces its own live row through a `supersedes`,
  // and a `duty:` row attaches to a permission it may not out-reach. The full write gate is not
  // run here: its replay and re-offer checks would find the stored local row itself, and every
  // signature was verified just above.
  admission::check_config_renewal(directory, row);
  admission::check_duty_attachment(directory, row);

  check_contextual_integrity(directory, row, row, description, std::nullopt, at);

  row.persist_row_hash = codecs::attestation_row_hash(row);
  records::MeshCrossing crossing = mesh_crossing_of(row, std::move(reported), at);
  return CrossedRow{std::move(row), std::move(crossing)};
}

}  // namespace fenra::federation::crossing
