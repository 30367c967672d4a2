#pragma once

// The HTTP listener: a router on a TCP listener, every request counted while it is inside the
// router, drained at stop so that no accepted request loses its response. The node server serves
// its read API on one; the lens node serves its own read API on another. Asio and Beast stay in
// listener.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fenra/server/http/router.hpp"
#include "fenra/server/http/socket_address.hpp"

namespace fenra::engine {
class Runtime;
}

namespace fenra::server::http {

class Listener {
 public:
  // Binds and starts accepting on `runtime`. Throws std::system_error on a bind failure.
  // `on_bound` runs once the port is this listener's and before the first connection is
  // accepted (a client that connects meanwhile waits in the backlog), so what it announces is
  // in place before any request is answered, and nothing is announced by a refused start.
  static std::unique_ptr<Listener> start(engine::Runtime& runtime,
                                         std::shared_ptr<const Router> router,
                                         const SocketAddress& addr,
                                         const std::function<void()>& on_bound = {});
  ~Listener();

  std::uint64_t in_flight() const;
  // Stops accepting, lets every accepted request write its response, closes idle connections;
  // after `bound` the remaining connections are closed. Returns when the accept task ended.
  void drain(std::chrono::milliseconds bound);

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The router's answer to one request, with what escaped its handler answered here: a store
// that could not be reached (StoreUnavailable, a backend failure of the relational store, of the
// federation directory or of a lens service store) 503 {"error": "store: <text>"}, anything else
// 500 {"error": "internal error"}; each logged with its text.
Response answer(const Router& router, Request request);

// GET http://127.0.0.1:{port}/health with a 2 s limit: the body, or nothing.
std::optional<std::string> fetch_health_body(std::uint16_t port);

}  // namespace fenra::server::http
