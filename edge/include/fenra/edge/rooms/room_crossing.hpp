#pragma once

// Crossing a stored local-tier row into its room: the row enters the mesh under its author's
// own signature. A row that names its room in its envelope is placed there by that; one that
// does not is then widened to the room's audience by a "supersedes" row the same author signs. Replication carries only rows in the mesh, so a row
// reaches the room's other nodes only once crossed. Blocks on the directory; any thread.

#include <optional>
#include <string>

#include "fenra/edge/files/file_row.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::edge::rooms {

struct CrossingReport {
  // The id of the row that now stands for the crossed one in the room: the row itself, or its
  // widening.
  std::string room_row_id;
  // Present when the row stayed local (it waits for its actor), with the engine's verdict.
  std::optional<records::mesh_crossing_outcome::AwaitingActor> shared;
};

// The audience a row placed in `room` is widened to: a family's or a community's members; a
// self room's rows reach the author's own devices only.
records::Audience room_audience(const files::ScopeKey& room);

// Crosses the stored row `attestation_id` into `room`. `actor_signer` is the row author's
// signer when the caller holds it (null: only the node's own rows cross at once). Throws the
// engine's FederationError unchanged.
CrossingReport cross_into_room(const engine::EngineServices& services,
                               const std::string& attestation_id, const files::ScopeKey& room,
                               const records::LocalSigner* actor_signer);

}  // namespace fenra::edge::rooms
