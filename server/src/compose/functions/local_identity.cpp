// The host's local superset of the node block: what /health serves plus the process id, the
// full home path and the serving address, none of which is ever served over HTTP.

#include <unistd.h>

#include "fenra/base/json/writer.hpp"
#include "fenra/server/node_control.hpp"
#include "fenra/server/node_functions.hpp"
#include "node/node_identity/node_identity.hpp"

namespace fenra::server::node_functions {

std::string node_identity_text() {
  namespace json = base::json;
  const std::optional<node::node_identity::NodeSelfRecord> registration =
      node::node_identity::recorded_node_identity();
  json::Value block = node::node_identity::node_identity_json(registration);
  json::Object& out = block.as_object();
  out.set("pid", static_cast<std::int64_t>(::getpid()));
  out.set("home", registration ? json::Value(registration->home) : json::Value());
  const std::optional<config::SocketAddress> bound = node_control::serving_address();
  out.set("bound_addr", bound ? json::Value(bound->to_string()) : json::Value());
  return json::write_compact(block);
}

}  // namespace fenra::server::node_functions
