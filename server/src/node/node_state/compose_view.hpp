#pragma once

// The one composition behind GET /v1/node/state and the module function `node_state`: the five
// readings (the node-state fold, the edge's carriage counters, the trace corpus, the store
// footprint, the HTTP ingest gate) gathered at one instant and handed to the operator view.
// Reads only; it never fails: whatever cannot be read becomes a reading inside the view.
// Blocking (directory and store reads); any thread.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "node/node_state/intake_readings.hpp"
#include "node/node_state/readings.hpp"

namespace fenra::engine {
struct EngineParts;
}
namespace fenra::edge {
class Edge;
struct EdgeMetrics;
}
namespace fenra::edge::replication {
struct ReplicationMetrics;
}
namespace fenra::server::routes::traces {
struct IngestRefusals;
}

namespace fenra::server::node::node_state {

// The note that stands for the carriage counters when this process holds no live edge.
inline constexpr std::string_view kNoLiveEdgeNote =
    "no live Edge in this process \u2014 the carriage counters live on the Edge runtime, and a "
    "node with no transport has never had one";

struct ComposeQuery {
  std::optional<std::string> self_key_id;  // none: the self key id declared to the engine
  std::optional<std::string> root_key_id;
  std::optional<base::Instant> now;  // none: the current time
  std::optional<std::uint64_t> sla_seconds;
};

struct ComposeSources {
  const engine::EngineParts* engine = nullptr;
  // The live edge, or why there is none.
  std::variant<std::shared_ptr<const edge::Edge>, std::string> carriage;
  // The replication tallies of the runtime the edge routes frames to; null: none are counted.
  std::shared_ptr<const edge::replication::ReplicationMetrics> replication;
  // This process's ingest refusal ledger; null: the ingest route is not mounted here.
  std::shared_ptr<routes::traces::IngestRefusals> ingest;
};

base::json::Value compose_operator_view(const ComposeSources& sources, const ComposeQuery& query);

// The ledger at `now`: its window operation applied, then the window's counts. Takes the
// ledger's mutex for the whole read.
IngestRefusalSnapshot snapshot_ingest_refusals(routes::traces::IngestRefusals& ledger, base::Instant now);

// The view's carriage input from the edge's counters and the replication tallies (null: none).
CarriageSnapshot carriage_snapshot(const edge::EdgeMetrics& metrics,
                                   const edge::replication::ReplicationMetrics* replication);

}  // namespace fenra::server::node::node_state

namespace fenra::server::node::node_state {

// The ingest ledger of the route this process mounted, for the in-process entry that has no
// router of its own. Held weakly: a serve that ends takes its ledger with it.
void publish_ingest_ledger(std::weak_ptr<routes::traces::IngestRefusals> ledger);
std::shared_ptr<routes::traces::IngestRefusals> published_ingest_ledger();

}  // namespace fenra::server::node::node_state

namespace fenra::server::node::node_state {

// The replication tallies of the runtime this process's served node starts: one set for the
// process (the carriage counters are process-local gauges), created on first use.
std::shared_ptr<edge::replication::ReplicationMetrics> process_replication_metrics();

}  // namespace fenra::server::node::node_state
