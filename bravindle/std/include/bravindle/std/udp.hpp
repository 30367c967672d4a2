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
#include <span>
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
  // No task: the handle's `port` is served by the node's loop.
  bool in_node_loop = false;
};

struct UdpState;

// A UDP interface whose socket the node's event loop serves itself: the loop waits on `fd()`
// beside its other sources, takes the datagrams waiting there in one recvmmsg and sends what it
// produced in one sendmmsg, all on its one thread, with no task or queue between. The same
// socket work as the task's: targets, lookups, logging and counters. One thread uses it.
class UdpPort {
 public:
  explicit UdpPort(std::shared_ptr<UdpState> state);
  ~UdpPort();
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  int fd() const;
  // Appends up to `max` of the datagrams the socket holds to `frames` (a send-only interface
  // reads and drops them); true when it found `max`, so more may be waiting. A receive error is
  // logged and counted; after repeated ones the socket rests (resting_until).
  bool receive(std::vector<Frame>& frames, std::size_t max);
  // After receive errors in a row: the socket is not read again before this time.
  std::optional<std::chrono::steady_clock::time_point> resting_until() const;
  // Queues one frame for every target; a full batch leaves at once, the rest at flush().
  void send(std::span<const std::uint8_t> frame);
  void flush();
  std::size_t queued() const { return pending_; }

 private:
  struct Batch;
  std::shared_ptr<UdpState> state_;
  std::unique_ptr<Batch> batch_;
  std::vector<OutgoingFrame> outbound_;
  std::size_t pending_ = 0;
  std::uint64_t errors_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> rest_until_;
};

// Binds the socket and starts the task (none when `in_node_loop`: the handle carries the port);
// the handle (kind 1, online). Throws NodeStartError (I/O) for a socket failure or a
// receive-less interface without targets.
InterfaceHandle spawn_udp_interface(boost::asio::io_context& io, UdpInterfaceInputs inputs);

}  // namespace bravindle::interfaces
