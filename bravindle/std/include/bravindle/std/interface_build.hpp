#pragma once

// Turning the interface sections of a node's configuration into running interfaces: the handle
// every builder returns, the node's shared handles the builders clone (the build context), the
// node core's interface table, and the start error. Tasks run detached on the node runtime.
// Log targets: bravindle_std::driver::interface_build::<type>.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bravindle/std/auto_interface.hpp"
#include "bravindle/std/interface.hpp"
#include "bravindle/std/interface_config.hpp"
#include "bravindle/std/lora.hpp"
#include "bravindle/std/rnode.hpp"
#include "fenra/base/error.hpp"

namespace boost::asio {
class io_context;
}

namespace bravindle::interfaces {

// Interface kind codes carried by a handle.
inline constexpr std::uint8_t kKindTcpClient = 0;
inline constexpr std::uint8_t kKindUdp = 1;
inline constexpr std::uint8_t kKindSerial = 3;
inline constexpr std::uint8_t kKindRNode = 4;
inline constexpr std::uint8_t kKindKiss = 5;
inline constexpr std::uint8_t kKindAutoPeer = 9;

// The timing figures a radio interface advertises, derived once at its build.
struct RadioTiming {
  std::optional<std::uint64_t> link_speed;  // bit/s, absent when not computable
  std::uint64_t cw_ms = 0;
  std::uint64_t tx_hold_mtu_ms = 0;
  TxJitterWindow jitter;
};

class UdpPort;

// What a builder hands the node: the node keeps the outgoing sender and the incoming receiver;
// the interface's task holds the other ends. Dropping the handle ends the task. A UDP interface
// built for the node's own loop has no task and no channels: its `port` is the socket itself.
struct InterfaceHandle {
  InterfaceId id = 0;
  std::string name;
  std::uint8_t kind = 0;
  std::optional<std::size_t> hw_mtu;
  std::uint64_t bitrate = 0;
  std::optional<std::string> mode;
  OutgoingSender outgoing;
  IncomingReceiver incoming;
  std::shared_ptr<InterfaceStatus> status;
  std::shared_ptr<UdpPort> port;
  std::shared_ptr<ConnectedSignal> connected;
  std::optional<RadioTiming> radio;
  // The shared-instance roles the node's routing treats apart: a local program's connection to
  // the instance this node serves, or this node's own connection to another's instance.
  bool local_client = false;
  bool shared_instance_uplink = false;
};

class NodeStartError : public fenra::base::Error {
 public:
  enum class Kind : std::uint8_t { Config, Io, SharedInstanceNameInUse };

  static NodeStartError config(std::string text) {
    return NodeStartError(Kind::Config, std::move(text));
  }
  static NodeStartError io(std::string text) { return NodeStartError(Kind::Io, std::move(text)); }
  static NodeStartError name_in_use(std::string instance) {
    return NodeStartError(Kind::SharedInstanceNameInUse, std::move(instance));
  }

  Kind kind() const noexcept { return kind_; }

 private:
  NodeStartError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// The node core's record of one interface; the builders that register directly (the TCP
// server and its accepted connections) write these.
struct InterfaceRecord {
  std::string name;
  std::string display_name;
  std::string kind;
  std::optional<InterfaceId> parent;
  std::uint64_t bitrate = 0;
  std::size_t hw_mtu = 0;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> announce_rate_target;
  std::optional<std::uint32_t> announce_rate_penalty;
  std::optional<std::uint32_t> announce_rate_grace;
  bool ifac_configured = false;
  std::size_t ifac_size_bits = 0;
};

// The node's ordered interface table; every access is short and under `mutex`.
struct NodeCore {
  std::mutex mutex;  // guards every field below
  std::map<InterfaceId, InterfaceRecord> interfaces;
  std::optional<InterfaceId> shared_instance_server;  // the LocalServerInterface record
  std::optional<InterfaceId> shared_instance_uplink;  // this node's link to a shared instance

  void register_interface(InterfaceId id, InterfaceRecord record) {
    std::lock_guard lock(mutex);
    if (record.kind == "LocalServerInterface") shared_instance_server = id;
    interfaces.insert_or_assign(id, std::move(record));
  }
};

// The AutoInterface orchestrators' peer-count watches, read by the node's discovery.
struct AutoInterfaceRegistry {
  std::mutex mutex;  // guards watches
  std::vector<std::shared_ptr<std::atomic<std::size_t>>> watches;
};

// The node's shared handles, cloned into the tasks that need them. `runtime` must outlive
// every task spawned on it.
struct InterfaceBuildContext {
  boost::asio::io_context* runtime = nullptr;
  std::optional<std::filesystem::path> storage_dir;
  std::shared_ptr<InterfaceIdCounter> ids;
  Sender<InterfaceHandle> registrations;   // interfaces that appear at run time
  std::optional<NotifySender> reconnects;  // ids of interfaces that came back after a loss
  // Ids of TCP clients that have just connected, first connection included: the node proves its
  // side of the connection to the peer with a tunnel synthesize.
  std::optional<NotifySender> tunnel_requests;
  // Ids of shared-instance uplinks whose instance went away (the node drops their paths).
  std::optional<NotifySender> shared_instance_losses;
  std::shared_ptr<NodeCore> core;
  bool default_announce_rate = false;
  std::array<std::uint8_t, 16> transport_identity_hash{};
  // The peer timing of the AutoInterfaces built here, and the bring-up waits of the radios
  // (their defaults when none).
  std::optional<AutoPeerTiming> auto_peer_timing;
  std::optional<RNodeBringupWaits> rnode_bringup;
  // UDP interfaces are served by the node's event loop on its own thread (see UdpPort) rather
  // than by tasks on `runtime`: only for a host whose handles all go to a node's loop.
  bool udp_in_node_loop = false;
};

// Builds one enabled section; the handles to register, in the order built (possibly none).
// Throws NodeStartError.
std::vector<InterfaceHandle> build_interface(std::size_t index, const InterfaceConfig& section,
                                             InterfaceBuildContext& context,
                                             AutoInterfaceRegistry& autointerfaces);

// A pipe section's `respawn_delay`: finite and not negative, to the nanosecond (the longest
// duration for one too long to hold); otherwise, or absent, 5 seconds.
std::chrono::nanoseconds pipe_respawn_delay(std::optional<double> seconds);

// The transmit jitter rule of BRAVINDLE_JITTER_ARM, 1 to 4 (1 when unset or blank). Throws
// NodeStartError for any other value.
std::uint8_t jitter_arm_from_env();

// The client's handle (kind 0, offline until its task connects) with its task spawned.
struct TcpClientInputs {
  InterfaceId id = 0;
  std::string name;
  std::string address;  // numeric
  std::uint16_t port = 0;
  std::chrono::nanoseconds reconnect_interval = std::chrono::seconds(5);
  std::optional<std::uint64_t> max_reconnect_tries;
  std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  std::size_t buffer_size = 256;
};
InterfaceHandle spawn_tcp_client_interface(TcpClientInputs inputs, InterfaceBuildContext& context);

// Binds the server's listener, registers its record under `id` and spawns its accept task,
// whose connections reach the node through the context's registration queue. Throws.
void start_tcp_server_interface(InterfaceId id, const InterfaceConfig& section,
                                InterfaceBuildContext& context);

}  // namespace bravindle::interfaces
