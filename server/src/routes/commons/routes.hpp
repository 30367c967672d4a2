#pragma once
// The owner's commons writes: POST /v1/commons/objections, /v1/commons/ballots and
// /v1/commons/dismissals. Each signs one row with the node's signer, checks it against the
// reverse-quorum rules of its kind and stores it through the directory's gated write; a row
// refused by a check is answered 409 and nothing of it is kept. Handlers block (session store,
// directory, signer) and run on the blocking pool.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::commons {

http::Router commons_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::commons
