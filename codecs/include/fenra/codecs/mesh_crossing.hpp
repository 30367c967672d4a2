#pragma once

// The JSON form of a crossing outcome, as the engine's mesh-entry operations hand it to their
// callers: an object whose member `outcome` names the variant ("crossed", "already_in_mesh",
// "already_widened", "awaiting_actor") with the variant's members beside it. A crossed outcome
// carries the crossing's own members; its `custody` is an object tagged by `kind`, and its
// `audience` is a bare word ("self_only", "species", "biosphere", "federation") or a one-member
// object naming the cohort ({"family": {"family_key_id": ...}}, {"community": {...}},
// {"affiliations": {"community_key_id": ...}}).

#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::codecs {

namespace mesh_crossing_tables {

inline constexpr auto kFamily = table<records::audience::Family>(
    "variant Audience::Family",
    required("family_key_id", &records::audience::Family::family_key_id));
inline constexpr auto kCommunity = table<records::audience::Community>(
    "variant Audience::Community",
    required("community_key_id", &records::audience::Community::community_key_id));
inline constexpr auto kAffiliations = table<records::audience::Affiliations>(
    "variant Audience::Affiliations",
    required("community_key_id", &records::audience::Affiliations::community_key_id));
inline constexpr auto kCoScrubbed = table<records::crossing_custody::ActorSignedNodeCoScrubbed>(
    "variant CrossingCustody::actor_signed_node_co_scrubbed",
    required("cosigned_at", &records::crossing_custody::ActorSignedNodeCoScrubbed::cosigned_at));
inline constexpr auto kAlreadyInMesh = table<records::mesh_crossing_outcome::AlreadyInMesh>(
    "variant MeshCrossingOutcome::already_in_mesh",
    required("attestation_id", &records::mesh_crossing_outcome::AlreadyInMesh::attestation_id));
inline constexpr auto kAlreadyWidened = table<records::mesh_crossing_outcome::AlreadyWidened>(
    "variant MeshCrossingOutcome::already_widened",
    required("prior_attestation_id",
             &records::mesh_crossing_outcome::AlreadyWidened::prior_attestation_id));
inline constexpr auto kAwaitingActor = table<records::mesh_crossing_outcome::AwaitingActor>(
    "variant MeshCrossingOutcome::awaiting_actor",
    required("attestation_id", &records::mesh_crossing_outcome::AwaitingActor::attestation_id),
    required("age_ms", &records::mesh_crossing_outcome::AwaitingActor::age_ms));

}  // namespace mesh_crossing_tables

inline constexpr auto kAudience =
    tagged<records::Audience>("Audience", EnumForm::external, {}, unit("self_only"),
                              struct_variant("family", mesh_crossing_tables::kFamily),
                              struct_variant("community", mesh_crossing_tables::kCommunity),
                              struct_variant("affiliations", mesh_crossing_tables::kAffiliations),
                              unit("species"), unit("biosphere"), unit("federation"));

inline constexpr auto kCrossingCustody = tagged<records::CrossingCustody>(
    "CrossingCustody", EnumForm::internal, "kind", unit("actor_signed"),
    struct_variant("actor_signed_node_co_scrubbed", mesh_crossing_tables::kCoScrubbed));

template <>
inline constexpr auto fields<records::Replicates> =
    table<records::Replicates>("Replicates", required("kinds", &records::Replicates::kinds),
                               required("discoverable", &records::Replicates::discoverable));

template <>
inline constexpr auto fields<records::MeshCrossing> = table<records::MeshCrossing>(
    "MeshCrossing", required("attestation_id", &records::MeshCrossing::attestation_id),
    required("audience", &records::MeshCrossing::audience, kAudience),
    required("custody", &records::MeshCrossing::custody, kCrossingCustody),
    required("age_at_crossing_ms", &records::MeshCrossing::age_at_crossing_ms),
    required("replicates", &records::MeshCrossing::replicates));

inline constexpr auto kMeshCrossingOutcome = tagged<records::MeshCrossingOutcome>(
    "MeshCrossingOutcome", EnumForm::internal, "outcome",
    struct_variant("crossed", fields<records::MeshCrossing>),
    struct_variant("already_in_mesh", mesh_crossing_tables::kAlreadyInMesh),
    struct_variant("already_widened", mesh_crossing_tables::kAlreadyWidened),
    struct_variant("awaiting_actor", mesh_crossing_tables::kAwaitingActor));

// Writers: compact text (appended to `out`, `outcome` first, then the variant's members in
// declaration order) and a value tree (members ordered by key). Neither fails.
void write_mesh_crossing_outcome(const records::MeshCrossingOutcome& outcome, std::string& out);
std::string write_mesh_crossing_outcome(const records::MeshCrossingOutcome& outcome);
base::json::Value mesh_crossing_outcome_value(const records::MeshCrossingOutcome& outcome);

}  // namespace fenra::codecs
