// The module function behind `node_state`: the same composition as GET /v1/node/state, run on
// the delivery runtime for a host that embeds the node and has no session or router.

#include <exception>

#include "loops/delivery/controller.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_functions.hpp"
#include "node/node_state/compose_view.hpp"

namespace fenra::server::node_functions {

// A missing engine or unstarted delivery is thrown as NodeError, whereas a missing edge only
// changes what the view is given.
std::string node_state(const NodeStateArgs& args) {
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  if (!engine) throw NodeError("node_state: no in-process persist Engine");
  engine::Runtime* runtime = delivery_runtime();
  // Both are asked because the held runtime outlasts any single question of whether delivery is
  // started. Unlike the status reads, this call has no one-call runtime to fall back on.
  if (runtime == nullptr || !loops::delivery::is_started()) {
    throw NodeError("node_state: federation delivery not started");
  }
  node::node_state::ComposeSources sources;
  // A pointer reached through the local handle, which therefore has to stay alive until block_on
  // returns.
  sources.engine = &engine->parts();
  try {
    sources.carriage = edge::current_edge();
  } catch (const std::exception& error) {
    // The carriage source takes either the live edge or this note, so the view is still composed
    // and can carry the reason.
    sources.carriage = std::string(node::node_state::kNoLiveEdgeNote) + " (current_edge(): " +
                       error.what() + ")";
  }
  sources.replication = node::node_state::process_replication_metrics();
  sources.ingest = node::node_state::published_ingest_ledger();
  node::node_state::ComposeQuery query;
  query.self_key_id = args.self_key_id;
  query.root_key_id = args.root_key_id;
  query.now = args.now;
  query.sla_seconds = args.sla_seconds;
  return runtime->block_on([&] {
    return base::json::write_compact_sorted(node::node_state::compose_operator_view(sources, query));
  });
}

}  // namespace fenra::server::node_functions
