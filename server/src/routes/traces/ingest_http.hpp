#pragma once

// The HTTP entry of signed trace batches: the pause gate a trust root closes through the mesh
// configuration, the engine's verify-before-persist batch ingest, the mapping of its refusals
// to answers, and the node's in-memory ledger of accepted and refused batches.
//
// Threads: requests run concurrently on the blocking pool. The ledger's mutex is held only for
// its field updates and the window operation, never across the engine call; the mesh view is
// read under its read lock for the setting scan only.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/server/http/router.hpp"
#include "node/traces/ingest_ledger.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::routes::traces {

// The current mesh-configuration reading as the ingest reads it: nothing before the first
// reading is applied, else the settings of the applied reading in their order. The effect
// that applies readings publishes here; readers never wait on it beyond the read lock.
class MeshConfigView {
 public:
  using Setting = std::pair<std::string, double>;
  void publish(std::optional<std::vector<Setting>> reading);
  // The value of the first setting named `key` in the current reading; nothing without a
  // reading or without such a setting.
  std::optional<double> first(std::string_view key) const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::vector<Setting>> reading_;
};

// What the composition creates once and shares: the ledger (also read by the trace-plane
// reading) and the mesh view.
struct IngestShared {
  std::shared_ptr<IngestRefusals> refusals;
  std::shared_ptr<MeshConfigView> mesh_config;
  static IngestShared create();
};

// `federation_derive_key_id`, `agent_credits` or `unrecognized`.
std::string_view key_id_namespace(std::string_view key_id);

// {error, detail?, key_id_namespace?} in that order, with `status`.
http::Response error_detail_response(int status, std::string_view kind,
                                     const std::optional<std::string>& detail,
                                     const std::optional<std::string_view>& key_id_namespace);

// The HTTP status of an ingest refusal by its kind token.
int ingest_refusal_status(std::string_view kind);

// One request: the pause gate, then the engine's batch ingest with full verification.
http::Response ingest_accord_events(const engine::EngineParts& engine, const IngestShared& shared,
                                    const http::Request& request);

// POST /v1/ingest/accord-events and POST /lens-api/api/v1/accord/events on one handler.
http::Router ingest_router(const engine::EngineParts& engine, IngestShared shared);

}  // namespace fenra::server::routes::traces
