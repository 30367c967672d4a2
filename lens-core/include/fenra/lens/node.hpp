#pragma once

// Node mode: a relay edge of the lens's own plus the read API, both on the process engine. The
// relay comes up first, then the read API; shutdown drains the read API, then stops the relay,
// and happens once.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/lens/read_api.hpp"
#include "fenra/lens/relay.hpp"
#include "fenra/server/http/socket_address.hpp"

namespace fenra::lens {

// The fixed values of node mode.
inline constexpr std::string_view kNodeRelayKeyId = "fenra-node-v0.4";
inline constexpr std::string_view kNodeRelaySeedDir = "/tmp/fenra-node-v0.4-seed";

// "node mode: relay: {..}", "node mode: http server: {..}", "node shutdown: relay: {..}".
class NodeError : public base::Error {
 public:
  explicit NodeError(std::string message) : Error(std::move(message)) {}
};

struct NodeSettings {
  server::http::SocketAddress listen_addr;  // the read API's; the relay's is its port + 1
  ReadApiSettings read_api;
  std::string relay_key_id = std::string(kNodeRelayKeyId);
  std::string relay_seed_dir = std::string(kNodeRelaySeedDir);
  // Builds the relay edge's transport for its bind address.
  std::function<std::shared_ptr<edge::EdgeTransport>(const server::http::SocketAddress&)>
      relay_transport;
};

class LensNode {
 public:
  LensNode(std::optional<RelayRuntime> relay, std::unique_ptr<ReadApiHandle> read_api);
  ~LensNode();
  // Drains the read API, then stops the relay; a later call does nothing. Throws NodeError
  // "node shutdown: relay: ..." when the relay's run loop failed (the parts are gone all the
  // same).
  void shutdown();
  bool running() const;

 private:
  mutable std::mutex mutex_;  // guards the two parts; taken out once
  std::optional<RelayRuntime> relay_;
  std::unique_ptr<ReadApiHandle> read_api_;
};

// Creates the seed directory (errors ignored), starts the relay, then the read API. Throws
// NodeError; a read API that fails to start releases the relay.
std::unique_ptr<LensNode> start_node(std::shared_ptr<const engine::EngineHandle> engine,
                                     const NodeSettings& settings);

}  // namespace fenra::lens
