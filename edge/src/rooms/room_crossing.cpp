/*
 * Takes a stored attestation into the mesh for a room, in up to two steps. The row first enters
 * under a self-only audience; if its own scope differs from the room's, it is then widened to the
 * room's audience. Either step can stop to wait for an actor, and the report then carries that
 * wait and no room row id. Both steps claim producer authority and pass on the same signer.
 */
#include "fenra/edge/rooms/room_crossing.hpp"

#include <variant>

#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/mesh_entry.hpp"
#include "fenra/federation/crossing/describe.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::edge::rooms {
namespace {

// Turns a missing row into an invalid_argument error, so the crossing steps below work on a row
// that exists.
const records::Attestation stored_row(const federation::FederationDirectory& directory,
                                      const std::string& id) {
  std::optional<records::Attestation> row = directory.get_attestation(id);
  if (!row) {
    throw records::FederationError::invalid_argument("cross_into_room: row " + id +
                                                     " does not exist");
  }
  return std::move(*row);
}

}  // namespace

// A Self room leaves the switch and gets the self-only audience, as would a kind value outside the
// enum.
records::Audience room_audience(const files::ScopeKey& room) {
  switch (room.kind) {
    case files::ScopeKey::Kind::Family: return records::audience::Family{room.id};
    case files::ScopeKey::Kind::Cohort: return records::audience::Community{room.id};
    case files::ScopeKey::Kind::Self: break;
  }
  return records::audience::SelfOnly{};
}

CrossingReport cross_into_room(const engine::EngineServices& services,
                               const std::string& attestation_id, const files::ScopeKey& room,
                               const records::LocalSigner* actor_signer) {
  const federation::FederationDirectory& directory = *services.directory;
  CrossingReport report{attestation_id, std::nullopt};

  const records::Attestation local = stored_row(directory, attestation_id);
  const records::MeshCrossingOutcome entered = engine::enter_mesh(
      services, attestation_id,
      federation::crossing::describe(local, records::audience::SelfOnly{},
                                     records::crossing_basis::ProducerAuthority{}),
      actor_signer);
  // Widening must not start while entry is still waiting, so the report goes back here with the
  // wait alone.
  if (const auto* waiting = std::get_if<records::mesh_crossing_outcome::AwaitingActor>(&entered)) {
    report.shared = *waiting;
    return report;
  }
  // A row already at its room's scope is placed there by entering the mesh; a row of its
  // author's own scope (a file row names its room in its envelope but is authored at "self")
  // is widened to the room's audience, since replication carries a self row only to the
  // author's consent peers.
  if (room.kind == files::ScopeKey::Kind::Self ||
      local.cohort_scope == records::cohort_scope_word(room_audience(room))) {
    return report;
  }

  // Read again because entering the mesh may have changed the stored row; the second crossing has
  // to describe the row as it stands now.
  const records::Attestation in_mesh = stored_row(directory, attestation_id);
  const records::MeshCrossingOutcome widened = engine::widen_audience(
      services, attestation_id,
      federation::crossing::describe(in_mesh, room_audience(room),
                                     records::crossing_basis::ProducerAuthority{}),
      {}, actor_signer);
  // An outcome that is neither a wait nor a crossing leaves the report as it was built, with no
  // room row id.
  if (const auto* waiting = std::get_if<records::mesh_crossing_outcome::AwaitingActor>(&widened)) {
    report.shared = *waiting;
  } else if (const auto* crossed = std::get_if<records::MeshCrossing>(&widened)) {
    report.room_row_id = crossed->attestation_id;
  }
  return report;
}

}  // namespace fenra::edge::rooms
