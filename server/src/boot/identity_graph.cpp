// The identity node of the graph seed.

#include "boot/identity_graph.hpp"

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/graph.hpp"

namespace fenra::server::boot {

namespace {
constexpr std::string_view kTarget = "fenra_server::memory_api";
constexpr std::string_view kNodeId = "node/identity";
}  // namespace

bool seed_identity_graph(const engine::EngineParts& parts, const std::string& node_key_id,
                         const std::optional<std::string>& identity_type) {
  // The outer try covers the store lookup as well as the write, so any standard exception ends in
  // a warning and a false return, never in a failed boot.
  try {
    const std::shared_ptr<store::graph::GraphStore> store = parts.backend->graph();
    std::optional<store::graph::GraphNode> stored;
    // The read has its own try so that its failure does not skip the write below.
    try {
      stored = store->get_node(kNodeId, store::graph::GraphScope::IDENTITY);
    } catch (const std::exception&) {
      stored.reset();  // an unreadable node counts as none; the versioned write decides
    }
    const base::Instant now = base::Instant::now();
    store::graph::GraphNode node;
    node.node_id = std::string(kNodeId);
    node.scope = store::graph::GraphScope::IDENTITY;
    node.node_type = "identity";
    base::json::Object attributes;
    attributes.push_back("key_id", base::json::Value(node_key_id));
    // A missing identity type is written as an explicit JSON null, so the attribute is present
    // either way.
    attributes.push_back("identity_type", identity_type ? base::json::Value(*identity_type)
                                                        : base::json::Value(nullptr));
    attributes.push_back("role", base::json::Value("node"));
    attributes.push_back("name", base::json::Value(node_key_id));
    attributes.push_back("description",
                         base::json::Value("This FENRA fabric node's federation identity."));
    node.attributes = base::json::Value(std::move(attributes));
    // The version read is carried into both the node and the write call: a stored node at version
    // 3 goes in as 3 with 3, a first write as 1 with 0.
    node.version = stored ? stored->version : 1;
    node.updated_by = node_key_id;
    node.updated_at = now;
    // The first creation time survives later boots only through the node read above; when that
    // read gave nothing, the current time is used.
    node.created_at = stored ? stored->created_at : now;
    store->upsert_node(node, stored ? stored->version : 0, false);
  } catch (const std::exception& e) {
    base::log::warn(kTarget,
                    "seed_identity_graph: could not seed the node identity into the graph (Graph "
                    "page may show empty)",
                    {{"error", e.what()}});
    return false;
  }
  base::log::info(kTarget, "seeded node identity into the graph (node/identity)",
                  {{"node_key_id", node_key_id}});
  return true;
}

}  // namespace fenra::server::boot
