/*
 * Works out under which author, scope, tier, community and epoch a blob may be adopted, reading
 * them from the row that references it. provenance_from_row follows the envelope's pointer if
 * there is one; otherwise the row must cite the digest as evidence, and its scope picks the tier.
 * pulled_provenance wraps that for the pull path and may move a self or family row onto a
 * community. adopt_local_only is then asked about the finished record. Refusals come back as text
 * in the variant, so callers must test which alternative they hold.
 */
#include "fenra/edge/blob_swarm/provenance.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/blob/key_plane.hpp"
#include "fenra/records/cohort_target.hpp"

namespace fenra::edge::blob_swarm {

namespace json = base::json;
using federation::CryptoTier;
using federation::blob::AdoptProvenance;

namespace {

// An empty string counts as blank too, since the search then finds nothing.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

bool names_cohort(const std::string& scope) {
  return scope == "community" || scope == "affiliations";
}

}  // namespace

std::variant<AdoptProvenance, std::string> provenance_from_row(
    const records::Attestation& row, const records::Digest32& blob,
    std::optional<std::uint64_t> epoch, std::optional<std::string> minter_key_id) {
  const std::string hex = hex32(blob);
  const json::Value& envelope = row.attestation_envelope;
  // There are three answers: a refusal, a key plane, or neither. Neither means there is no pointer
  // for this digest, and the evidence path further down takes over.
  const auto answer = federation::blob::key_plane_of_blob(envelope, hex);
  if (const auto* refusal = std::get_if<federation::blob::KeyPlaneRefusal>(&answer)) {
    return "pointer at " + hex + ": " + refusal->member + ": " + refusal->message;
  }
  const auto* pointer = std::get_if<federation::blob::KeyPlane>(&answer);
  AdoptProvenance out;
  out.author_key_id = row.attesting_key_id;
  out.cohort_scope = row.cohort_scope;
  out.minter_key_id = std::move(minter_key_id);
  const std::string& scope = row.cohort_scope;
  if (pointer) {
    std::optional<std::string> community;
    if (!blank(pointer->community_key_id)) community = pointer->community_key_id;
    if (pointer->tier == CryptoTier::CommunityDek && !community) {
      return "community_key_id: the pointer at " + hex +
             " is `community_dek` and names no community — an epoch belongs to a community's "
             "key plane (RUZ/EPOCH_MINTER.md)";
    }
    // For a cohort scope the signed target decides, and the pointer must repeat it exactly. A
    // pointer that names another community or none is refused at any tier, not only at
    // CommunityDek.
    if (names_cohort(scope)) {
      std::optional<std::string> target;
      try {
        target = records::cohort_target_of_payload(envelope);
      } catch (const std::exception& e) {
        return std::string("community_key_id: ") + e.what();
      }
      if (!target) {
        return "community_key_id: a \"" + scope +
               "\" row must NAME its cohort in the signed envelope; attestation " +
               row.attestation_id + " names none";
      }
      if (!community || *community != *target) {
        return "community_key_id: the row is signed for cohort \"" + *target +
               "\" but its pointer at " + hex + " names " +
               (community ? "Some(\"" + *community + "\")" : std::string("None")) +
               " — the pointer does not choose the audience (RUZ/EPOCH_MINTER.md)";
      }
    }
    try {
      federation::blob::check_storage_floor(scope, pointer->tier);
    } catch (const federation::BlobError& e) {
      return e.detail();
    }
    out.tier = pointer->tier;
    out.community_key_id = std::move(community);
    // The caller's epoch wins; the pointer's is used only when none was passed.
    out.epoch = epoch ? epoch : pointer->epoch;
    return out;
  }
  // No pointer: the row must cite the blob in its evidence.
  bool cites = false;
  if (envelope.is_object()) {
    const json::Value* dimension = envelope.find("dimension");
    // A row with a custody dimension is no source of provenance, even if its refs list the digest.
    const bool custody =
        dimension && dimension->is_string() && dimension->as_string().starts_with("custody:");
    const json::Value* refs = envelope.find("evidence_refs");
    if (!custody && refs && refs->is_array()) {
      for (const json::Value& entry : refs->as_array()) {
        cites = cites || (entry.is_string() && entry.as_string() == hex);
      }
    }
  }
  if (!cites) {
    return "evidence_refs / content_sha256: attestation " + row.attestation_id +
           " does not reference " + hex +
           " — provenance comes from the row the bytes flowed from (BLOB_REPLICATION.md §5), and "
           "this row is not it";
  }
  // With no pointer to state a tier, the scope decides. Cohort scopes also take their community
  // from the signed target, and a scope word not named here ends as Plaintext.
  if (scope == "self" || scope == "family") {
    out.tier = CryptoTier::InvisibleEncrypted;
  } else if (names_cohort(scope)) {
    std::optional<std::string> target;
    try {
      target = records::cohort_target_of_payload(envelope);
    } catch (const std::exception& e) {
      return std::string("community_key_id: ") + e.what();
    }
    if (!target) {
      return "community_key_id: a \"" + scope +
             "\" row must NAME its cohort in the signed envelope (community_key_id / "
             "community_id / cohort_key_id); attestation " +
             row.attestation_id + " names none";
    }
    out.tier = CryptoTier::CommunityDek;
    out.community_key_id = *target;
  } else {
    out.tier = CryptoTier::Plaintext;
  }
  out.epoch = epoch;
  return out;
}

std::variant<AdoptProvenance, std::string> pulled_provenance(
    const records::Attestation& row, const records::Digest32& blob,
    const std::optional<std::uint64_t>& epoch, CryptoTier tier,
    const std::string& community_key_id) {
  auto provenance = provenance_from_row(row, blob, epoch, std::nullopt);
  if (auto* refusal = std::get_if<std::string>(&provenance)) {
    return "provenance from the referencing row " + row.attestation_id + ": " + *refusal;
  }
  auto adopt = std::get<AdoptProvenance>(std::move(provenance));
  // Scope and community have to change together: bytes sealed under a community's key are recorded
  // as that community's, although the row itself says self or family.
  if ((adopt.cohort_scope == "self" || adopt.cohort_scope == "family") &&
      tier == CryptoTier::CommunityDek && !community_key_id.empty()) {
    adopt.cohort_scope = "community";
    adopt.community_key_id = community_key_id;
  }
  return adopt;
}

// Ask this after pulled_provenance, because it goes by the scope that function settled on and not
// by the row's.
bool adopt_local_only(const AdoptProvenance& provenance, bool gate_local_only) {
  return gate_local_only || provenance.cohort_scope == "self" ||
         provenance.cohort_scope == "family";
}

}  // namespace fenra::edge::blob_swarm
