#pragma once

// The management socket's server: accepts on the instance's "rns/{}/rpc" socket and runs each
// connection as a task of its own on the node runtime. Log target: bravindle_std::rpc.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "management_connection.hpp"

namespace bravindle::driver {

struct NodeShared;

// Accepts until its task is dropped with the runtime; an accept error is logged ("RPC accept
// error: {}") and the loop goes on. Each connection gets a copy of `shared`.
boost::asio::awaitable<void> run_rpc_server(boost::asio::local::stream_protocol::acceptor listener,
                                            RpcShared shared);

// The node's management key: SHA-256 of the identity's 64 private-key bytes.
std::array<std::uint8_t, 32> derive_rpc_key(std::span<const std::uint8_t, 64> private_bytes);

// The management part of serving a shared instance, run by the node's start after the data
// socket is up: derives the key, binds the owner-only socket (removing a stale file first) and
// spawns the server on the interface runtime. Every failure is a warning and leaves the node
// without management calls.
void start_rpc_server(std::string_view instance, const std::shared_ptr<NodeShared>& node);

}  // namespace bravindle::driver
