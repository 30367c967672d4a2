#pragma once

// The node the host builds and drives. Building is inert (files read, core assembled, nothing
// started); start gives the node a thread of its own, named "reticulum-node", on which the
// event loop is the only code that feeds the core its frames and ticks and carries its output
// out: frames to the interfaces' outbound channels, events to the host's two event channels.
// Host operations (bravindle/core/node_driver.hpp) run on the host's threads against `driver()`
// and hand their output to the loop through its output queue. Dropping the node stops the loop
// within 400 ms; its tables are flushed to the storage directory on the way out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bravindle/core/node.hpp"
#include "bravindle/core/node_driver.hpp"
#include "bravindle/core/result.hpp"
#include "bravindle/driver/airtime_gate.hpp"
#include "bravindle/driver/completions.hpp"
#include "bravindle/driver/event_channel.hpp"
#include "bravindle/driver/identity_file.hpp"
#include "bravindle/driver/node_error.hpp"
#include "bravindle/std/interface.hpp"
#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/interface_config.hpp"

namespace bravindle::driver {

// The `reticulum` section of the configuration, with its defaults.
struct ReticulumConfig {
  bool enable_transport = true;
  bool shared_instance = false;
  std::string instance_name = "default";
  std::optional<std::string> storage_path;
  std::uint64_t flush_interval_secs = 3600;
  std::uint64_t control_channel_capacity = 256;
  std::uint64_t data_channel_capacity = 128;
  std::optional<std::uint64_t> keepalive_interval;  // seconds
  std::optional<std::uint64_t> max_links;
  bool path_entries_dump = false;
  // Discovery network identity file; "~/" expands to HOME, a relative path lies in the storage
  // directory.
  std::optional<std::string> network_identity;
  // `storage_profile` and the five table caps that override the profile's limits.
  StorageCapKeys storage;
  // The configuration's interface sections in file order, disabled ones included; the builder
  // starts them through its interface runtime.
  std::vector<interfaces::InterfaceConfig> interfaces;
};

// An AutoInterface a host adds in code rather than through the configuration file.
struct AutoInterfaceSettings {
  std::vector<std::uint8_t> group_id;  // read as UTF-8 text, invalid sequences as U+FFFD
  std::optional<std::string> discovery_scope;
  std::optional<std::string> devices;
  std::optional<std::string> ignored_devices;
  std::uint16_t discovery_port = 0;
  std::uint16_t data_port = 0;
  std::optional<bool> multicast_loopback;
  bool permanent_multicast_address = false;  // "permanent", else "temporary"
};

// The unnamed "AutoInterface" section the settings stand for; every other key stays unset.
interfaces::InterfaceConfig auto_interface_section(AutoInterfaceSettings settings);

// One interface as the node receives it: the node's ends of its two frame channels (the
// interface's task holds the others), its shared status and what the transport reads of it.
struct NodeInterface {
  std::string name;
  interfaces::IncomingReceiver incoming;
  interfaces::OutgoingSender outgoing;
  std::shared_ptr<interfaces::InterfaceStatus> status;
  std::optional<std::uint32_t> hardware_mtu;
  // The configured section it was built from; an enabled one is registered at start.
  std::optional<interfaces::InterfaceConfig> section;
  bool no_transit = false;
  // Shared-instance roles (see interfaces::InterfaceHandle): hop counts and path answers differ
  // across the boundary between an instance and its local programs.
  bool local_client = false;
  bool shared_instance_uplink = false;
  // Radio interfaces: frames the radio cannot afford on air yet are refused as buffer full.
  std::shared_ptr<AirtimeGate> airtime_gate;
  // Frames still waiting in the outbound channel, as its owner counts them; shutdown waits a
  // bounded time for them to leave. Absent: counted as none.
  std::function<std::size_t()> outbound_queued;
  // A radio's transmit timing and link speed, as its builder derived them.
  std::optional<interfaces::RadioTiming> radio;
};

// A built interface's handle as the node registers it: its two channel ends move into the
// result, its status is shared; `section` is the configured section it came from.
NodeInterface node_interface(interfaces::InterfaceHandle& handle,
                             std::optional<interfaces::InterfaceConfig> section = std::nullopt);

// What the host reads of event delivery; cumulative.
struct EventCounters {
  std::atomic<std::uint64_t> control_dropped_total{0};
  std::atomic<std::uint64_t> data_dropped_total{0};
};

// The host consumer's side of the overflow markers: control-plane events the loop dropped since
// the last marker, shared with the loop, and when the last marker was taken.
struct OverflowMarkerState {
  std::shared_ptr<std::atomic<std::uint64_t>> pending_dropped;
  std::optional<std::chrono::steady_clock::time_point> last_marker;
  std::chrono::milliseconds min_interval{1000};
};
// ControlPlaneOverflow with the drops since the last marker, or none: none dropped, or (unless
// forced) the last marker is younger than the minimum interval.
std::optional<NodeEvent> take_overflow_marker(OverflowMarkerState& state, bool force);

// The variant name of an event, as log fields show it ("PeerCongested").
const char* event_type_name(const NodeEvent& event);

// The host's ends of the two event channels: control-plane events (link and path lifecycle,
// requests, resource outcomes, congestion) and payload traffic.
struct NodeEvents {
  EventReceiver<NodeEvent> control;
  EventReceiver<NodeEvent> data;
  OverflowMarkerState overflow;
  std::shared_ptr<EventBell> bell;  // rung by both channels' sends

  // Waits up to `timeout` for an event on either channel; true when one is there.
  bool wait(std::chrono::milliseconds timeout) const {
    return wait_any(*bell, timeout, control, data);
  }
};

class ReticulumNode;

// One interface's traffic as the node's statistics hold it: the interface's cumulative byte
// totals, and the bit rates the traffic-counter thread last derived from them (0 until its
// first sample).
struct InterfaceTraffic {
  InterfaceId id = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  double rx_bps = 0;
  double tx_bps = 0;
};

// Dispatch's counters: directed frames shed by open circuits, parked frames dropped at a full
// retry queue, and frames parked now.
struct DriverGauges {
  std::uint64_t shed_total = 0;
  std::uint64_t retry_drops_total = 0;
  std::uint64_t retry_queued_total = 0;
};

class ReticulumNodeBuilder {
 public:
  ReticulumNodeBuilder() = default;
  ReticulumNodeBuilder& config(ReticulumConfig value);
  ReticulumNodeBuilder& storage_path(std::filesystem::path value);
  // Replaces (and so wipes) an identity set before.
  ReticulumNodeBuilder& identity(NodeIdentity value);
  // Whether an identity handed in with `identity` is also written to the storage directory's
  // identity file (the default). A host that keeps the secret elsewhere, a keystore, says
  // false: the file would be a second copy of the key in the clear beside the keystore's.
  ReticulumNodeBuilder& persist_identity(bool value);
  ReticulumNodeBuilder& add_interface(NodeInterface value);
  // Appends one more interface section after those added before; the sections of the
  // configuration come first. Ports are not compared here: the start-up refuses two
  // AutoInterfaces on one port.
  ReticulumNodeBuilder& add_auto_interface(AutoInterfaceSettings settings);
  // Where the interface sections run: the runtime and shared handles their tasks clone (its
  // registration queue carries the interfaces they find later, which the host attaches), and
  // the AutoInterface peer-count watches. Both must outlive the node.
  ReticulumNodeBuilder& interface_runtime(interfaces::InterfaceBuildContext& context,
                                          interfaces::AutoInterfaceRegistry& autointerfaces);
  // The configuration's sections, then the added ones, in call order.
  std::vector<interfaces::InterfaceConfig> interface_sections() const;
  ReticulumNodeBuilder& enable_transport(bool value);
  ReticulumNodeBuilder& flush_interval_secs(std::uint64_t value);
  ReticulumNodeBuilder& control_channel_capacity(std::uint64_t value);
  ReticulumNodeBuilder& data_channel_capacity(std::uint64_t value);
  ReticulumNodeBuilder& keepalive_interval(std::uint64_t seconds);
  // How often the traffic counter turns the interfaces' byte totals into bit rates (1 s unless
  // set; at least 1 ms).
  ReticulumNodeBuilder& traffic_sample_period(std::chrono::milliseconds value);
  ReticulumNodeBuilder& max_links(std::uint64_t value);
  ReticulumNodeBuilder& event_channels(bool value);
  // Shared instance: whether this node serves its instance (overrides the configuration's
  // `shared_instance`), the instance's name (overrides `instance_name`), or the name of an
  // instance this node joins instead of starting interfaces of its own. Start refuses serving
  // and joining together.
  ReticulumNodeBuilder& share_instance(bool value);
  ReticulumNodeBuilder& instance_name(std::string value);
  ReticulumNodeBuilder& connect_to_shared_instance(std::string instance);

  // Reads the storage directory, loads or makes the transport identity and assembles the core;
  // starts nothing. Interface sections, or a shared instance, without an interface runtime are
  // Config "interface sections need an interface runtime". Runs on the caller's thread.
  Result<std::unique_ptr<ReticulumNode>, NodeError> build();

 private:
  ReticulumConfig config_;
  std::optional<std::filesystem::path> storage_path_;
  std::optional<NodeIdentity> identity_;
  bool persist_identity_ = true;
  std::vector<NodeInterface> interfaces_;
  std::vector<interfaces::InterfaceConfig> added_sections_;
  interfaces::InterfaceBuildContext* interface_context_ = nullptr;
  interfaces::AutoInterfaceRegistry* autointerfaces_ = nullptr;
  std::optional<bool> enable_transport_;
  std::optional<std::uint64_t> flush_interval_secs_;
  std::optional<std::uint64_t> control_capacity_;
  std::optional<std::uint64_t> data_capacity_;
  std::optional<std::uint64_t> keepalive_;
  std::optional<std::chrono::milliseconds> traffic_sample_period_;
  std::optional<std::uint64_t> max_links_;
  bool event_channels_ = true;
  std::optional<bool> share_instance_;
  std::optional<std::string> instance_name_;
  std::optional<std::string> connect_to_shared_instance_;
};

// The directory that holds the configuration when none is given: "$HOME/.reticulum", or
// ".reticulum" in the working directory without HOME.
std::filesystem::path default_config_dir();

struct NodeShared;

class ReticulumNode {
 public:
  ~ReticulumNode();
  ReticulumNode(const ReticulumNode&) = delete;
  ReticulumNode& operator=(const ReticulumNode&) = delete;

  // Starts the enabled interface sections on the builder's interface runtime (section i is
  // interface i; the interfaces added as handles follow the last section), registers the
  // interfaces and starts the event loop. Config "node already running" the second time; a
  // section that fails to start fails the start with its text and leaves the node not running.
  std::optional<NodeError> start();
  bool running() const;

  // The host operations' handle; valid while the node lives.
  NodeDriver& driver();
  const Hash16& identity_hash() const;
  const std::filesystem::path& storage_dir() const;
  // The interface sections the node was built with: the configuration's, then the added ones.
  const std::vector<interfaces::InterfaceConfig>& interface_sections() const;
  // The discovery network identity; none without one configured or when it failed to load.
  const std::optional<NodeIdentity>& network_identity() const;
  // The host's event channels; none without event channels, or once taken.
  std::optional<NodeEvents> take_events();
  const EventCounters& event_counters() const;

  // Runs `fn` with the core locked and hands what it queued to the event loop.
  std::optional<NodeError> with_core(const std::function<void(StdNodeCore&)>& fn);
  // Queues an output for the event loop, waiting while the queue is full.
  std::optional<NodeError> hand_over(NodeOutput out);
  // Registers a local destination (direction IN receives packets and links).
  std::optional<NodeError> register_destination(Destination destination);
  // Takes a local destination out of the core again; a hash the core does not hold is no error.
  void deregister_destination(const DestinationHash& destination);
  // The core's clock: milliseconds since the node was built.
  std::uint64_t now_ms() const;
  // Whether the core holds a path to the destination.
  bool has_routable_path(const DestinationHash& destination) const;
  // The largest plaintext one packet on the link carries; none for a link the core does not hold.
  std::optional<std::size_t> link_mdu(const LinkId& link_id) const;
  // Announces a registered destination on every interface.
  std::optional<NodeError> announce(const DestinationHash& destination,
                                    std::span<const std::uint8_t> app_data = {});

  // Closes a link from this side (an id the host knows under an earlier name works too); a link
  // that does not exist is no error. The close packet and LinkClosed leave through the loop.
  std::optional<NodeError> close_link(const LinkId& link_id);

  // An interface that arrives after start; it takes the next interface id (written to `id`).
  std::optional<NodeError> attach_interface(NodeInterface desc, InterfaceId* id = nullptr);
  // Notices for the loop from whoever owns an interface; false when the notice queue is full.
  bool interface_gone(InterfaceId id);
  bool interface_reconnected(InterfaceId id);
  bool shared_instance_lost(InterfaceId id);
  bool peer_changed(InterfaceId id, bool lost, const Hash16& peer);
  // Asks for a tunnel to be synthesized on an interface that has an interface hash.
  bool request_tunnel_synthesis(InterfaceId id);

  DriverGauges gauges() const;
  // Every registered interface's traffic, in interface id order.
  std::vector<InterfaceTraffic> interface_traffic() const;
  // Where host operations wait for their links, resources and responses.
  CompletionMirror& completions();

  // Stops the loop, waiting at most 400 ms for its orderly end. Idempotent.
  void stop();

 private:
  friend class ReticulumNodeBuilder;
  explicit ReticulumNode(std::shared_ptr<NodeShared> shared);
  std::shared_ptr<NodeShared> shared_;
};

}  // namespace bravindle::driver
