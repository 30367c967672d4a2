#pragma once

// The outbound dispatcher: the one long-running task through which queued durable sends leave
// the node. It claims due rows of the outbound queue in batches under a lease, hands each row's
// envelope to one transport, records the attempt with the reachability tracker and reports the
// outcome to the queue, which moves the row on (delivered, awaiting its acknowledgement, due
// again after a jittered backoff, or abandoned). Retries, their timing and limits all live in
// the queue: the dispatcher keeps nothing between rows.
//
// Several dispatchers (each with its own worker id) may share one queue; a claim takes only
// pending rows, so they take disjoint rows. A dispatcher that stops mid-batch leaves its rows
// `sending`; their lease runs out and the sweeper hands them back to `pending`.
//
// Threads: `run_outbound_dispatcher` blocks its calling thread (the dispatcher task) until the
// shutdown signal or a stop request; within a batch up to 16 rows are in flight, each on a
// thread of the batch.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/edge.hpp"

namespace fenra::federation {
class OutboundQueue;
struct OutboundRow;
}  // namespace fenra::federation

namespace fenra::edge::outbound {

class ReachabilityTracker;

inline constexpr std::size_t kDispatchInFlight = 16;

struct DispatcherConfig {
  std::string worker_id;  // `claimed_by` of every claim
  OutboundDispatchSettings settings;
};

// Everything the dispatcher task runs on.
struct DispatcherInputs {
  std::vector<std::shared_ptr<EdgeTransport>> transports;  // configuration order
  std::shared_ptr<federation::OutboundQueue> queue;
  std::shared_ptr<ReachabilityTracker> reachability;  // may be null
  std::shared_ptr<EdgeMetrics> metrics;               // may be null
  DispatcherConfig config;
};

// Runs the claim loop until the signal or the stop request. Without transports it logs once and
// returns at once, leaving every row pending.
void run_outbound_dispatcher(const DispatcherInputs& inputs, const ShutdownReceiver& shutdown,
                             std::stop_token stop = {});

// One claimed row: choose the transport, send, record, report. Never throws; a failed queue
// report is logged and the row stays `sending` until its lease runs out.
void dispatch_one(const DispatcherInputs& inputs, const federation::OutboundRow& row);

// The index of the transport to try for `destination`: the one with the best positive success
// ratio over the tracker's window (the earlier one on equal ratios), else the first.
std::size_t choose_transport(const std::vector<std::shared_ptr<EdgeTransport>>& transports,
                             const ReachabilityTracker* reachability, std::string_view destination,
                             base::Instant now);

// Seconds until the next attempt after a failure of a row whose claim made its attempt count
// `attempt_count`: base × 2^min(attempt_count, 20) (× 1 below 1), capped at `max`, scaled by
// `jitter_percent` (88 to 112), truncated, at least 1, at most the largest whole-second offset a
// timestamp takes.
std::int64_t backoff_seconds(std::int64_t attempt_count, std::uint64_t base_seconds,
                             std::uint64_t max_seconds, std::uint64_t jitter_percent);
// A jitter percentage from 88 to 112, drawn from a fresh version-4 UUID.
std::uint64_t draw_backoff_jitter();
// now + backoff_seconds(...) with a fresh jitter.
base::Instant backoff_next_attempt(std::int64_t attempt_count, const OutboundDispatchSettings& s,
                                   base::Instant now);

}  // namespace fenra::edge::outbound
