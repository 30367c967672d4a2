#pragma once

// The lens read API as its starters see it: seven signed GET routes under an API root, served on
// one TCP listener until drained. Node mode starts it on its own; the node server may start the
// same server with its own routes merged in. The routes are read_api_router.hpp's; the gate and
// the handlers are private to the library (src/role/).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/lens/read_api_router.hpp"
#include "fenra/server/http/socket_address.hpp"

namespace fenra::engine {
class EngineHandle;
class Runtime;
}  // namespace fenra::engine

namespace fenra::lens {

struct ReadApiSettings {
  std::string api_root = "/lens/api/v1";
  std::optional<std::string> web_root;  // handed over; the server serves no files
  PeerAcl peer_acl;
  std::int32_t vantrel_calibration_version = 0;
  // Asked once per request whether rows are served at summary-only fidelity; none: never.
  std::shared_ptr<const std::function<bool()>> serve_fidelity;
};

// A started server; dropping it without a drain stops the server without the drain events.
class ReadApiHandle {
 public:
  struct Impl;
  explicit ReadApiHandle(std::unique_ptr<Impl> impl);
  ~ReadApiHandle();
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds `listen_addr` and serves on `runtime`. Throws std::runtime_error "bind {addr}: {os
// error}" when the listener cannot be bound (nothing is left running), and std::invalid_argument
// for an api_root that is empty or "/".
std::unique_ptr<ReadApiHandle> start_read_api(engine::Runtime& runtime,
                                              const server::http::SocketAddress& listen_addr,
                                              ReadApiSettings settings,
                                              std::shared_ptr<const engine::EngineHandle> engine);

// Stops accepting, lets every request inside write its response, waits for the server to end
// (no time limit) and logs the draining and stopped events. Never fails.
void drain_read_api(std::unique_ptr<ReadApiHandle> handle);

// Requests inside the server now (counted until their response is written).
std::uint64_t read_api_in_flight(const ReadApiHandle& handle);

}  // namespace fenra::lens
