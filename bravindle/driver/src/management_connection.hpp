#pragma once

// One connection of the management socket: length-prefixed messages (a 4-byte big-endian signed
// length, then the payload), a challenge and response in each direction keyed with the node's
// management key, then one request and its answer. A stock Python client of the
// multiprocessing connection protocol, given the same key, talks to it. Log target:
// bravindle_std::rpc.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "bravindle/core/node_driver.hpp"
#include "bravindle/core/storage.hpp"
#include "bravindle/driver/management_request.hpp"
#include "bravindle/std/interface_build.hpp"

namespace bravindle::driver {

namespace detail {
struct TrafficRegistry;
}

inline constexpr std::size_t kRpcReadCeiling = 65536;
inline constexpr std::size_t kRpcWriteCeiling = 134217728;
inline constexpr std::string_view kRpcTarget = "bravindle_std::rpc";

using RpcStream = boost::asio::local::stream_protocol::socket;

// What the server hands every connection: the key and one reference to each shared handle.
struct RpcShared {
  std::array<std::uint8_t, 32> key{};
  // The node core, locked only around the dispatch.
  std::shared_ptr<NodeDriver> node;
  // The live interface handles: counters, rates and online flags per interface.
  std::shared_ptr<detail::TrafficRegistry> live;
  // The interface registry: names, kinds and parents per interface.
  std::shared_ptr<interfaces::NodeCore> registry;
  // The AutoInterface peer list; its counts are summed for the statistics document.
  std::shared_ptr<interfaces::AutoInterfaceRegistry> auto_peers;
  // The node's known-destinations mirror, guarded by the node core's lock.
  std::shared_ptr<const KnownDestinations> known;
  // The instant the node's millisecond clock counts from.
  std::chrono::steady_clock::time_point clock_origin;
  std::optional<std::string> storage_path;
};

// One message, at most kRpcReadCeiling payload bytes.
boost::asio::awaitable<Result<std::vector<std::uint8_t>, RpcError>> read_message(
    RpcStream& stream);
// One message, at most kRpcWriteCeiling payload bytes; none on success.
boost::asio::awaitable<std::optional<RpcError>> write_message(RpcStream& stream,
                                                              std::span<const std::uint8_t> bytes);

// The peer counts of the AutoInterface peer list, summed under its lock (0 for none).
std::uint64_t sum_entry_counters(interfaces::AutoInterfaceRegistry& peers);

// The whole cycle on one accepted stream; a failure is logged ("RPC connection error: {}") and
// never reaches the caller. The stream is closed when it returns.
boost::asio::awaitable<void> handle_connection(RpcStream stream, RpcShared shared);

// The server's side of the handshake and the peer's, as the cycle runs them; exposed for the
// tests of each step.
boost::asio::awaitable<std::optional<RpcError>> issue_challenge(
    RpcStream& stream, std::span<const std::uint8_t, 32> key);
boost::asio::awaitable<std::optional<RpcError>> answer_challenge(
    RpcStream& stream, std::span<const std::uint8_t, 32> key);

}  // namespace bravindle::driver
