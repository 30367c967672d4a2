#pragma once

// GET /v1/node/state: the owner's one read-only answer to "how is this node?", the operator
// view composed from the node-state fold and the readings of this process. Owner-only (owner
// binding, owner session, the delegation verb `read_node_state`); it writes nothing, so it may
// be polled at any rate. Each request resolves its caller afresh and keeps nothing.

#include <memory>
#include <optional>
#include <string>

#include "routes/admin/gate.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::engine {
class EngineHandle;
struct EngineParts;
}
namespace fenra::keyring {
class HardwareSigner;
}
namespace fenra::server::routes::traces {
struct IngestRefusals;
}
namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::operator_acts {

struct NodeStateSurface {
  routes::admin::AdminNode node;
  const engine::EngineParts* engine = nullptr;  // alive for the run; null: no engine
  std::string node_key_id;                      // the default self key id
  std::shared_ptr<routes::traces::IngestRefusals> ingest;  // null: the ingest route is not mounted
  // For the delivery receipt's roster: the configuration plane over the engine, its rows
  // authored under the node's Ed25519 half. Null handle: no engine.
  const engine::EngineHandle* handle = nullptr;
  std::shared_ptr<const keyring::HardwareSigner> node_signer;
};

http::Response get_node_state(const http::Request& request, const NodeStateSurface& surface);
// GET /v1/node/delivery-receipt: whether what this node authored reached the canonical readers,
// one HTTP round trip per canonical. Owner-only like the state; `agent_id_hash` optional, any
// other parameter ignored.
http::Response get_delivery_receipt(const http::Request& request, const NodeStateSurface& surface);

http::Router node_state_router(const node::NodeRouterParts& parts);
http::Router node_state_router(std::shared_ptr<const NodeStateSurface> surface);

}  // namespace fenra::server::routes::operator_acts
