// adopt_sealed_blob (see adopt_sealed_blob.hpp). The steps run in a fixed order and the first
// failure ends the call: the engine's own preparations, the envelope and provenance checks,
// the hold decision and the claim's signing all come before the one write.

#include "fenra/engine/adopt_sealed_blob.hpp"

#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/federation/blob/adopt_chunks.hpp"
#include "fenra/federation/blob/pending_projection.hpp"
#include "fenra/store/common/blob/manifest_children.hpp"

namespace fenra::engine {

// Rewraps base::Error as a BlobError, so adoption reports this preparation step like its other
// blob failures.
void resolve_sentinel_for_door(const AdoptEngine& engine) {
  try {
    engine.resolve_minter_sentinel();
  } catch (const base::Error& failure) {
    throw federation::BlobError::backend(std::string("V145 minter sentinel (#848): ") + failure.what());
  }
}

// Gathers what the hold decision needs to know about this node. A failure to derive the key id is
// fatal, whereas a missing disk pressure reading just leaves that field at its default.
federation::audience::HoldContext adopt_hold_context(const AdoptEngine& engine) {
  federation::audience::HoldContext hold;
  try {
    hold.self_key_id = engine.local_derived_key_id();
  } catch (const base::Error& failure) {
    throw federation::BlobError::backend(std::string("local derived key id: ") + failure.what());
  }
  // The same derived key fills both roles, so the two ids are equal in every context built here.
  hold.node_key_id = hold.self_key_id;
  hold.own_key_test = engine.own_key_test();
  if (std::optional<federation::audience::DiskPressureSnapshot> pressure = engine.disk_pressure()) {
    hold.disk_pressure = std::move(*pressure);
  }
  return hold;
}

AdoptOutcome adopt_sealed_blob(const AdoptEngine& engine, federation::BlobBytes envelope,
                               const AdoptProvenance& provenance, AdoptDisposition disposition) {
  const bool announce = disposition == AdoptDisposition::Announce;
  resolve_sentinel_for_door(engine);
  // Fetched early but tested for null only further down, so a bad envelope or a forbidden scope is
  // reported before a missing signer. A LocalOnly adoption never asks for one.
  const records::LocalSigner* signer = announce ? engine.announcing_signer() : nullptr;
  const federation::audience::HoldContext hold = adopt_hold_context(engine);

  federation::blob::require_sealed_envelope_for_adopt(envelope);
  const std::optional<federation::BlobEpochBinding> binding =
      federation::blob::resolve_adopted_binding(engine.blobs(), hold.self_key_id, provenance,
                                                &engine.audience());
  // The refusal covers announcing alone: the same "self" or "family" content passes with
  // LocalOnly, where no claim is made.
  if (announce && (provenance.cohort_scope == "self" || provenance.cohort_scope == "family")) {
    throw federation::BlobError::invalid_argument(
        "adopt: " + provenance.cohort_scope +
        " content is structurally invisible \u2014 no holds_bytes claim is ever emitted for it "
        "(VR 5.2); adopt it LocalOnly");
  }
  federation::audience::would_hold(
      engine.audience(), hold,
      {provenance.author_key_id, provenance.cohort_scope, provenance.community_key_id});

  std::optional<federation::SignedHoldsBytesClaim> claim;
  if (announce) {
    if (!signer) {
      throw federation::BlobError::attestation_emission_failed(
          "hybrid-only: announcing an adopted blob needs this node's PQC LocalSigner "
          "(FenraPersist#851 \u00a720.5); adopt it LocalOnly to hold without announcing");
    }
    // The claim is built over the sealed bytes, by hash and size, and must be made before the
    // envelope is moved into the store call below.
    claim = engine.emit_holds_bytes_claim(crypto::sha256(envelope), crypto::random_uuid_v4(),
                                          base::Instant::now(), hold.self_key_id, envelope.size(),
                                          *signer);
  }

  AdoptOutcome outcome;
  outcome.announced = announce;
  // The claim travels in the same call as the bytes and is empty for LocalOnly. The envelope is
  // given up here, so later steps identify the blob by outcome.sha256.
  outcome.sha256 = engine.blobs().adopt_sealed_blob_at(
      std::move(envelope), binding, claim, provenance.cohort_scope, provenance.author_key_id,
      std::nullopt, provenance.tier);
  // The blob is already stored at this point, so an error from the projection does not mean that
  // the adoption was undone.
  try {
    outcome.pending_wraps = federation::blob::project_pending_key_grants(
        engine.blobs(), engine.directory(), engine.audience(), outcome.sha256,
        provenance.cohort_scope, provenance.author_key_id);
  } catch (const records::FederationError& failure) {
    throw federation::BlobError::backend(std::string("pending key_grant projection: ") + failure.what());
  }
  return outcome;
}

federation::BlobHash adopt_sealed_manifest_child(const AdoptEngine& engine,
                                                 const federation::BlobHash& root_sha256,
                                                 std::uint64_t child_index,
                                                 federation::BlobBytes envelope,
                                                 const AdoptProvenance& provenance) {
  // A root is adopted before its children: without it nothing is stored.
  if (!engine.blobs().blob_head(root_sha256)) throw federation::BlobError::not_held(root_sha256);
  // The child goes through the full adoption with its checks, but LocalOnly, so no claim is made
  // for single children. It comes before the recording step because that step needs the child's
  // hash.
  const federation::BlobHash child =
      adopt_sealed_blob(engine, std::move(envelope), provenance, AdoptDisposition::LocalOnly)
          .sha256;
  store::blob::manifest_child_index(child_index);
  const federation::ManifestChildOutcome recorded =
      engine.blobs().record_manifest_child(root_sha256, child_index, child);
  // Either the child's hash is returned or something is thrown. A conflict leaves the switch for
  // the throw at the end, which names both hashes: if child 3 is on record as A and this call
  // brings B, the message says A, not B. The child blob has been stored by then in each of these
  // cases.
  switch (recorded.kind) {
    case federation::ManifestChildOutcome::Kind::kRecorded:
      return child;
    case federation::ManifestChildOutcome::Kind::kRootNotHeld:
      throw federation::BlobError::not_held(root_sha256);
    case federation::ManifestChildOutcome::Kind::kChildNotHeld:
      throw federation::BlobError::not_held(child);
    case federation::ManifestChildOutcome::Kind::kConflict:
      break;
  }
  throw federation::BlobError::invalid_argument(
      "manifest " + base::hex_encode(root_sha256) + " child " + std::to_string(child_index) +
      " is already recorded as " + base::hex_encode(recorded.recorded_child) + ", not " +
      base::hex_encode(child));
}

}  // namespace fenra::engine
