#pragma once

// The delegation graph that a breadth-first walk from one key reaches: a computed view of the
// `delegates_to:*` attestation rows, neither signed nor stored itself. A withdrawn or recanted
// edge is kept and annotated; whoever shows the graph decides whether to draw it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::records {

// The `withdraws` or `recants` row that annotates an edge.
struct WithdrawalEntry {
  std::string key_id;  // the key whose row withdraws the edge
  base::Instant withdrawn_at;
  std::string kind;  // "withdraws" or "recants"; not checked here

  bool operator==(const WithdrawalEntry&) const = default;
};

struct DelegationEdge {
  std::string from_key;
  std::string to_key;
  std::string scope;  // as the delegation row carries it
  base::Instant granted_at;
  std::vector<std::string> evidence_refs;  // the rows that evidence the edge
  std::optional<WithdrawalEntry> withdrawn_by;
  std::uint64_t depth = 0;  // hop count in the walk

  bool operator==(const DelegationEdge&) const = default;
};

struct DelegationGraph {
  std::string root_key;         // where the walk started
  std::uint64_t max_depth = 0;  // the depth limit the walk used
  std::vector<DelegationEdge> edges;
  DepthOutcome depth_outcome = DepthOutcome::within_cap;

  bool operator==(const DelegationGraph&) const = default;
};

}  // namespace fenra::records
