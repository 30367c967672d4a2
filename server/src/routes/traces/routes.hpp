#pragma once

// The trace plane's route group: the HTTP ingest of signed batches and the trace receipt.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::traces {

// Needs the node's engine; the ingest ledger and mesh view are the parts' own when set.
http::Router traces_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::traces
