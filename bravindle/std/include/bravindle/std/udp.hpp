#pragma once

// UDP interface: one frame per datagram, received on one bound socket and sent to every
// forward target. Targets given by host name are resolved off the task, refreshed on a fixed
// interval, and keep their last good address while a lookup fails.
// Log target: bravindle_std::interfaces::udp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/net_routines.hpp"

namespace boost::asio {
class io_context;
}

namespace bravindle::interfaces {

inline constexpr std::size_t kUdpQueueCapacity = 256;
inline constexpr std::size_t kUdpReceiveBuffer = 1064;

struct SocketAddress {
  bool v6 = false;
  std::string ip;  // numeric, without brackets or scope
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  bool operator==(const SocketAddress&) const = default;
};
// "a.b.c.d:port" or "[v6]:port" ("[v6%scope]:port" with a scope id).
std::string socket_address_text(const SocketAddress& address);
// Reads "ip:port" / "[ip]:port"; none for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

using ResolveResult = std::variant<std::vector<SocketAddress>, IoFailure>;
// Blocking lookup; called off the interface task.
using Resolver = std::function<ResolveResult(const std::string& host, std::uint16_t port)>;
ResolveResult system_resolve(const std::string& host, std::uint16_t port);

struct ResolvePolicy {
  Resolver resolver = system_resolve;
  std::chrono::nanoseconds refresh = std::chrono::seconds(30);
  std::chrono::nanoseconds retry = std::chrono::seconds(5);
};

// A target given by name; owned by the UDP task alone.
struct ForwardTarget {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  std::optional<SocketAddress> current;
  bool in_flight = false;
};

// A configured target: a fixed address or a name to resolve.
using UdpTargetSpec = std::variant<SocketAddress, ForwardTarget>;

// Whether a lookup of the target may start now: none in flight, the retry interval past the
// last attempt and the refresh interval past the last success.
bool resolution_due(const ForwardTarget& target, const ResolvePolicy& policy,
                    std::chrono::steady_clock::time_point now);
// Marks the target in flight and stamps its attempt when a lookup is due; true when it did (the
// caller then starts the lookup).
bool begin_resolution(ForwardTarget& target, const ResolvePolicy& policy,
                      std::chrono::steady_clock::time_point now);
// Applies one lookup result and logs it.
void apply_forward_resolution(std::string_view name, ForwardTarget& target,
                              const ResolveResult& result, bool prefer_ipv6,
                              std::chrono::steady_clock::time_point now);
std::string last_known_suffix(const ForwardTarget& target);

struct UdpInterfaceInputs {
  InterfaceId id = 0;
  std::string name;
  SocketAddress bind;  // bound by spawn_udp_interface
  std::vector<UdpTargetSpec> targets;
  bool receive = false;
  ResolvePolicy policy;
};

// Binds the socket and starts the task; the handle (kind 1, online). Throws NodeStartError (I/O)
// for a socket failure or a receive-less interface without targets.
InterfaceHandle spawn_udp_interface(boost::asio::io_context& io, UdpInterfaceInputs inputs);

}  // namespace bravindle::interfaces
