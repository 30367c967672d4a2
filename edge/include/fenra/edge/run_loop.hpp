#pragma once

// The serving loops of an edge.
//
// `run_edge` starts one listener task per transport, the outbound dispatcher and sweeper and,
// when the edge has a transport holding blackhole rules and a non-zero prune interval, the
// blackhole pruner; it then routes every received frame (the replication frame router first,
// else a detached dispatch task of its own) until the shutdown signal, cancels the tasks it
// started in that order, waits for each, and returns.
//
// `run_receive_loop` is the other start path's loop: frames one after the other, each
// dispatched to its end before the next is taken.
//
// Threads: every tracked task is a thread of its own that ends on its stop request or on the
// shutdown signal; per-frame dispatch tasks run on the runtime's blocking pool and are never
// cancelled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "fenra/edge/channels.hpp"
#include "fenra/edge/edge.hpp"

namespace fenra::engine {
class Runtime;
}

namespace fenra::edge {

// Runs until the shutdown signal; always returns normally.
void run_edge(const Edge& edge, const ShutdownReceiver& shutdown, engine::Runtime& runtime);

// The body of one listener task: the transport's listen until it ends; a failure is logged
// ("transport listen exited", error level, fields transport and error) and not retried.
void run_transport_listener(const std::shared_ptr<EdgeTransport>& transport, InboundSender sender,
                            std::stop_token stop);

// The dispatcher and the sweeper of the outbound queue, in that order.
std::pair<std::jthread, std::jthread> spawn_outbound_workers(const Edge& edge,
                                                             const ShutdownReceiver& shutdown);

// Drops expired blackhole rules once per interval (the first pass at once; missed ticks are
// skipped, not caught up) until the shutdown signal or a stop request. An interval of 0 ends at
// once.
void run_blackhole_pruner(const std::shared_ptr<BlackholeRuleStore>& store,
                          const ShutdownReceiver& shutdown, std::uint64_t interval_secs,
                          std::stop_token stop);
// The same on a period of any length (a zero one ends at once).
void run_blackhole_pruner(const std::shared_ptr<BlackholeRuleStore>& store,
                          const ShutdownReceiver& shutdown, std::chrono::milliseconds period,
                          std::stop_token stop);

// Offers a frame to the replication frame router over the installed registry's routes (none
// while no registry is installed); true when it consumed the frame.
bool route_replication_frame(const InboundFrame& frame,
                             const std::shared_ptr<ReplicationRegistry>& registry,
                             EdgeMetrics& metrics);

// Takes frames until the channel is closed and empty; each goes to the replication router and
// otherwise through dispatch_frame_with_outcome, to its end, before the next.
void run_receive_loop(const Edge& edge, InboundChannel& channel);

// Sleeps up to `duration`; true (at once) when the signal or the stop request comes first.
bool sleep_or_stop(const ShutdownReceiver& shutdown, std::stop_token stop,
                   std::chrono::nanoseconds duration);

}  // namespace fenra::edge
