#pragma once

// The delivery status snapshot: one read of the embedded edge, the engine and the delivery state
// that says whether delivery was started, how far each canonical target is from deliverable
// (known to the transport, key-exchange keys held, rooted), whether the trace plane is armed (a
// live grant covers `trace:` rows and those rows sit where the edge offers them) and what the
// replication counters show, with a diagnosis per plane. Reads only; never throws.
//
// Threads: blocks its calling thread on directory reads, one after another; holds no lock.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fenra::base::json {
class Value;
}
namespace fenra::engine {
struct EngineServices;
}
namespace fenra::edge {
class Edge;
}
namespace fenra::edge::replication {
struct ReplicationMetrics;
}

namespace fenra::server::loops::delivery {

inline constexpr std::string_view kStatusNote =
    "frames-dropped surfaces as an edge WARN/NodeEvent; see Bravindle#25";

struct SnapshotInput {
  std::optional<std::vector<std::string>> canonical_targets;  // none: delivery not started
  std::shared_ptr<const edge::Edge> edge;                     // always set
  const engine::EngineServices* engine = nullptr;             // null: no engine in the process
  bool delivery_started = false;
  // The replication tallies the edge's rounds count into; null: none are counted.
  std::shared_ptr<const edge::replication::ReplicationMetrics> replication;
};

base::json::Value delivery_status_snapshot(const SnapshotInput& input);

// The `trace_plane` member over the engine's directory for `node_key_id` (the grants that speak
// for it and the rows it signed).
base::json::Value trace_plane_reading(const engine::EngineServices& engine,
                                      const std::string& node_key_id);

}  // namespace fenra::server::loops::delivery
