#pragma once

// The retention pass: one sweep of the node's local store against the owner's retention bounds.
// It prunes stale announced peers, measures the store, plans an eviction with the lens core's
// planner, deletes the oldest traces in bounded batches, measures again and judges the result,
// leaving the alarm `retention.bound_unenforceable` raised (with fresh figures) or cleared. It
// keeps nothing between runs.
//
// Threads: blocking; one pass at a time per node (the retention loop runs them in turn). SQLite
// statements run one at a time on the writer under its lock, so other writers interleave.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/lens/evict_window.hpp"
#include "node/node_state/storage_summary.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::loops::retention {

inline constexpr std::string_view kRetentionTarget = "fenra_server::retention_loop";
inline constexpr std::string_view kUnenforceableAlarm = "retention.bound_unenforceable";
inline constexpr std::uint32_t kAnnouncedPeerStaleDays = 30;
inline constexpr std::uint64_t kAnnouncedPeerPruneCap = 2000;

// What the pass does to the store. The deletes answer the rows they removed and throw
// std::invalid_argument for a refused argument and any other exception for a failed statement.
struct RetentionStore {
  std::function<std::variant<node::node_state::StorageSummary, std::string>()> summary;
  std::function<std::uint64_t(base::Instant cutoff, std::uint64_t max_rows)> prune_announced_peers;
  std::function<std::uint64_t(base::Instant cutoff, std::uint64_t max_rows)>
      delete_traces_older_than;
};

// The engine's own store (SQLite or PostgreSQL); the answer holds the backends it needs.
RetentionStore engine_retention_store(const engine::EngineParts& engine);

struct RetentionPassSummary {
  lens::EvictionKind kind = lens::EvictionKind::None;
  std::uint64_t used_bytes = 0;
  std::uint64_t cap_bytes = 0;
  std::uint64_t evicted_traces = 0;
  std::uint64_t freed_bytes_estimate = 0;
};

// One pass at `now`; the summary, or the error text ("backend: {error}", "invalid argument:
// {error}") of the failure that ended it. Rows deleted before a failure stay deleted.
std::variant<RetentionPassSummary, std::string> retention_pass(const RetentionStore& store,
                                                               const lens::RetentionBounds& bounds,
                                                               base::Instant now);

// "{bytes} B" below 1024, else one decimal of KiB, MiB, GiB or TiB ("1.5 GiB").
std::string human_bytes(std::uint64_t bytes);
// The bounds present, in order, joined by ", ", the disk cap with its fill of `used_bytes`.
std::string bounds_text(const lens::RetentionBounds& bounds, std::uint64_t used_bytes);

}  // namespace fenra::server::loops::retention
