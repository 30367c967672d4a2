#pragma once

// GET /v1/mesh/status: how large this node's view of the mesh is (identities and trace events
// held, and the key it observes under), answered from a cached snapshot without ever waiting on
// the store. A request that finds no fresh snapshot starts one background refresh (at most one
// runs at a time) and answers what it has. A count that was not read is null with a sentence
// that says why, never 0.
//
// Threads: the snapshot slot is process-wide behind a mutex held only to copy or replace it; the
// in-flight mark is an atomic flag owned by the refresh that a request started.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::operator_acts {

struct MeshStatusSnapshot {
  base::Instant as_of;
  std::uint64_t stale_after_seconds = 0;
  std::optional<std::string> observer_key_id;
  std::optional<std::uint64_t> identities;
  std::optional<std::uint64_t> trace_events;
  std::vector<std::string> unavailable;
  std::chrono::steady_clock::time_point taken_at;
};

// Where a refresh reads from and how it is started.
struct MeshStatusSource {
  // (federation_keys rows, trace_events rows); throws when the store cannot say.
  std::function<std::pair<std::uint64_t, std::uint64_t>()> store_counts;
  // The engine's derived federation key id; throws when it cannot be resolved.
  std::function<std::string()> derived_key_id;
  // The pinned wire identity, when one is pinned.
  std::function<std::optional<std::string>()> pinned_key_id;
  // Runs the refresh on a blocking worker and returns at once.
  std::function<void(std::function<void()>)> spawn;
};

std::optional<MeshStatusSnapshot> fresh_mesh_status_snapshot(
    std::chrono::steady_clock::time_point now);
std::optional<MeshStatusSnapshot> latest_mesh_status_snapshot();
// Empties the slot (the in-flight mark is left alone); a node coming up calls it.
void clear_mesh_status_snapshot();
// Takes a new snapshot, stores it, then clears the in-flight mark.
void refresh_mesh_status(const MeshStatusSource& source);

std::string mesh_status_json(const MeshStatusSnapshot& snapshot);
http::Response get_mesh_status(const std::shared_ptr<const MeshStatusSource>& source);

}  // namespace fenra::server::routes::operator_acts
