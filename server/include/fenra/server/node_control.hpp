#pragma once

// The process-wide meeting point between a serve and a host that wants to stop it: the read
// API address being served (the serving slot) and the stop signal the serve's wait listens to.

#include <optional>

#include "fenra/server/config.hpp"
#include "fenra/server/watch.hpp"

namespace fenra::server::node_control {

inline constexpr std::string_view kLogTarget = "fenra_server::node_control";

// Resets the stop signal to false, then publishes `addr`.
void publish_serving(const config::SocketAddress& addr);
void clear_serving();
std::optional<config::SocketAddress> serving_address();
WatchReceiver stop_receiver();

// Raises the stop signal for the serving node and waits (polling a bind every 100 ms) until
// its read API port can be bound again: true then, or when nothing serves; false on timeout.
// A negative timeout counts as 0. Blocks the calling thread.
bool shutdown_node(double timeout_secs);

// True when a TCP listener can be bound on `addr` now (address reuse on); closed at once.
bool port_bindable(const config::SocketAddress& addr);

}  // namespace fenra::server::node_control
