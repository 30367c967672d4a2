#pragma once

// Entering the mesh: the one procedure every store backend runs to decide whether a stored
// local-tier row may cross into the federation tier and what the crossed row looks like. The
// row keeps its envelope bytes and its actor: either the actor signs the crossing (its
// signature replaces the row's scrub signature), or this node co-scrubs a row its actor signed
// at write (the actor's signature stays, the co-scrub is appended). No node re-signs a row in
// its actor's place.
//
// The crossing instant (the actor's signing instant, or the co-scrub's `cosigned_at`) is the
// procedure's only clock: it is written into the row and judges grant expiry, so the outcome
// and the crossed row are the same on every backend.
//
// The procedure writes nothing and works on its own copy of the row; the backend stores the
// crossed row in a write that refuses a row no longer local-tier. Any thread; no lock is held
// across the directory reads.

#include <optional>
#include <string>
#include <variant>

#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::crossing {

// The crossed row and the record of the crossing the backend reports as `crossed`.
struct CrossedRow {
  records::Attestation row;
  records::MeshCrossing crossing;
};

// AlreadyInMesh: the stored row is federation-tier; nothing else was examined.
using MeshCrossingStep = std::variant<records::mesh_crossing_outcome::AlreadyInMesh, CrossedRow>;

// Throws FederationError for every refusal, in the order checked: the custody's instant
// (InvalidArgument), the stored envelope's canonical hash (Backend), the custody rules
// (NoActorSignature, InvalidArgument for a co-scrub by the attester, PromotionMovedThePreimage,
// CustodyIsNotTheActor), each signature (FederationTierUnverified; an earlier co-scrub's
// refusal names the row and its index), the renewal and projection rules of admission on the
// crossed row (InvalidArgument), and the description (ContextualIntegrityMismatch, or
// the store and cohort errors it passes on). `node_key_id` is this node's key id as the backend
// knows it.
MeshCrossingStep prepare_mesh_crossing(const std::optional<std::string>& node_key_id,
                                       const FederationDirectory& directory,
                                       const records::Attestation& stored,
                                       const records::ContextualIntegrity& description,
                                       const records::TierPromotionCustody& custody);

}  // namespace fenra::federation::crossing
