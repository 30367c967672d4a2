#pragma once

// TCP client interface: one HDLC-framed TCP connection to a peer node, re-established with
// exponential backoff and jitter until an optional attempt cap, the node's going away or a
// detach request. Log target: bravindle_std::interfaces::tcp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bravindle/std/duration_text.hpp"
#include "bravindle/std/interface.hpp"

namespace boost::asio {
class io_context;
}

namespace bravindle::interfaces {

inline constexpr std::size_t kTcpHwMtu = 16384;
inline constexpr std::size_t kLocalHwMtu = 262144;

// Applied to every new socket (its descriptor) before it connects.
using SocketHook = std::function<void(int native_socket)>;

struct TcpClientParams {
  std::string name;
  std::string target_address;  // numeric IPv4 or IPv6 address
  std::uint16_t target_port = 0;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds base_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
  std::optional<std::uint64_t> attempt_cap;
  std::optional<std::uint64_t> corruption_interval;  // fault injection for tests
  SocketHook socket_hook;
  IncomingSender incoming;
  OutgoingReceiver outgoing;
  std::shared_ptr<InterfaceStatus> status;
  std::shared_ptr<ConnectedSignal> connected;
  InterfaceId id = 0;
  std::optional<NotifySender> reconnect;
  std::optional<NotifySender> connect;
};

// Spawns tcp_client_task on the context (on a strand of its own) and returns at once.
void spawn_tcp_client(boost::asio::io_context& io, TcpClientParams params,
                      std::optional<DetachReceiver> detach = std::nullopt);

// Reconnect delay for attempt counter n >= 1: the base for n <= 3, then doubling, capped at the
// maximum; with jitter a fixed +-20 % derived from the name and n.
std::chrono::nanoseconds reconnect_delay(std::string_view name, std::uint64_t attempt,
                                         std::chrono::nanoseconds base,
                                         std::chrono::nanoseconds maximum, bool jitter);

// Whether the failure of attempt n is logged: 1, 2, 3 and powers of two.
bool log_attempt(std::uint64_t attempt);

}  // namespace bravindle::interfaces
