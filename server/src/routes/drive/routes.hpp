#pragma once
// The drive's file routes: upload, listing, and the read of one file (JSON, raw, ranged and
// streamed). Every route serves the node's owner alone; rows are signed as the owner's own act.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::drive {

// POST /v1/files, GET /v1/drive, GET /v1/files/{attestation_id} and
// GET /v1/files/{attestation_id}/custody.
http::Router drive_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::drive
