#pragma once

// The operator view: one read-only JSON document composed from the node-state fold, the edge's
// carriage counters, the trace corpus, the store footprint and the HTTP ingest gate, with a
// headline band, the provenance of every reading and one explanation per node signal. A missing
// source is a reading, never a failure. Pure.

#include <optional>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "node/node_state/intake_readings.hpp"
#include "node/node_state/readings.hpp"

namespace fenra::server::node::node_state {

struct OperatorViewInputs {
  // The node state's JSON form (members as the fold writes them), or the fold error's text.
  std::variant<base::json::Value, std::string> node;
  // The edge's counter snapshot, or why there is none.
  std::variant<CarriageSnapshot, std::string> carriage;
  std::variant<TraceCorpusAggregate, std::string> trace_corpus;
  std::variant<StoreFootprint, std::string> store;
  std::optional<IngestRefusalSnapshot> ingest;  // none: the ingest route is not mounted
  base::Instant now;
};

// Always an object; members sorted by name when written with the sorted writer.
base::json::Value build_operator_view(const OperatorViewInputs& inputs);

}  // namespace fenra::server::node::node_state
