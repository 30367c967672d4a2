#pragma once

// Descent, the irreversible rung of the graded ladder: for each key a ratified selection picks,
// this node sheds what it holds on that key's behalf (the engine's actor eviction: the blob rows
// the key authored are deleted and its custody claims met by withdrawals). Because nothing shed
// comes back, it takes a quorum of two distinct roots; and a selection bounded below in time
// evicts nothing, since the only eviction there is takes an actor's whole corpus. Every target
// is recorded in the hard-case ledger with its outcome. The selected rows themselves stay: each
// is sealed inside its own signature.
//
// Blocking: the evictions and the directory reads and writes block the calling thread (the
// router runs the act on the blocking pool). Targets one after another, each eviction and its
// recording done before the next; no lock is held across the loop.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/engine/eviction_sweeper.hpp"
#include "fenra/server/http/message.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::admin {

struct AdminNode;

// The eviction of one actor's corpus at an instant (throws with the failure's text).
struct DescentNode {
  std::function<engine::EvictActorReport(const std::string& key_id, base::Instant now)> evict_actor;
};

// The seam over the node's engine (alive for the run); none: every eviction fails.
DescentNode descent_node_of(const engine::EngineHandle* engine);

// The request's further delegations: `quorum_delegation_ids` of the body's one object, an array
// of strings given at most once (absent: none). The commit's members are read from the same
// object afterwards. Throws the JSON reader's ParseError with the reader's sentence.
std::vector<std::string> read_descend_quorum(std::string_view body);

// POST /v1/admin/descend.
http::Response descend(const http::Request& request, const AdminNode& node,
                       const DescentNode& descent);

// The route alone, over a node of the caller's making.
http::Router descent_router(AdminNode node, DescentNode descent);

}  // namespace fenra::server::routes::admin
