#pragma once

// The edge's mesh transport: a bravindle node with the configured interfaces, the node's named
// destination ("fenra" / "edge") under the transport identity, and the tables that tie mesh
// links to directory peers. Envelopes and replication frames ride established links as channel
// messages, fragmented to the link's message budget and reassembled on the far side; a frame
// that needs more than eight messages goes as one bravindle resource instead.
//
// Peers are bound from their announces: every announce (on the network, or the own-announce
// frame a peer pushes first on a link it opened) passes announce Stage 1 on the event path and
// Stage 2 (rooting through the directory) on the cold-start worker; a route the directory holds
// under the peer's own signatures binds it too (bind_peer).
//
// Link-up pushes: a link this node dials carries its own-announce frame first, then its
// build-attestation bundle and its owner binding; a link a peer opens carries the own announce
// and the bundle from this side too.
//
// Attribution: a link this node dialled belongs to the peer it dialled; a link a peer opened is
// attributed when the own-announce frame the peer pushes first names the destination of a peer
// binding whose announcer owns its key id. A link nothing attributes may still be bound at the
// bootstrap door, by a replication deliver naming a key whose held transport binding carries
// the identity the link proved; a frame whose claimed peer fails the gate may heal that peer's
// live binding from the durable store (bootstrap_door.hpp). Frames on links attributed to no
// peer are still handed on, with no sender, and admit nothing by themselves.
//
// Threads: construction builds and starts the node (its own loop thread), an I/O thread for the
// interfaces and a registration thread that attaches connections accepted at run time. `listen`
// runs the node-event loop (and announce Stage 1) on its caller's thread and the cold-start
// worker (Stage 2) on a thread of its own while it listens; `send` and the binding calls run on
// any thread at once. The link tables sit behind the transport's mutex, the peer bindings behind
// their table's own (taken after the transport's, never the other way); neither is held across
// a wait.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/edge.hpp"
#include "fenra/edge/transport.hpp"
#include "fenra/edge/transport/bundle_verification.hpp"
#include "fenra/edge/transport/link_pushes.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace bravindle::interfaces {
struct InterfaceConfig;
}

namespace fenra::edge {
struct EdgeMetrics;
}

namespace fenra::keyring {
class TransportKeystore;
}

namespace fenra::edge::transport {

class StoreAndForward;
class PeerKeySource;
class BlackholeStore;
struct AnnounceSigner;
struct FederationSigner;
class EdgeDirectoryView;
struct MeshResourceAccess;
struct MeshEventAccess;

inline constexpr std::string_view kMeshTransportId = "reticulum-rs";
inline constexpr std::string_view kMeshLogTarget = "fenra_edge::transport::mesh";
inline constexpr std::size_t kMaxMeshFrameBytes = 8'388'608;

// A Local interface: this node serves the shared instance of that name to the other processes of
// the host (`server`), or joins the one another process serves instead of opening interfaces of
// its own.
struct LocalInterfaceEntry {
  std::string instance_name;
  bool server = false;
};

// The Local roles of one node as its Local entries fill them, in order: a later server entry
// replaces an earlier one's name (likewise a client), and serving and joining on one node are
// refused.
struct LocalInstanceSlots {
  std::optional<std::string> server;
  std::optional<std::string> client;
};

// Takes one Local entry into `slots` and returns its interface name, "local-server-{name}" or
// "local-client-{name}". Throws TransportError (Config) "Local interface conflict: transport is
// configured as both Local server and Local client (mutually exclusive on one node)" when the
// other role is already taken.
std::string add_local_interface(LocalInstanceSlots& slots, const LocalInterfaceEntry& entry);

// Where the capacity of the node's control-plane event channel came from; the names are what the
// start-up log prints.
enum class ControlChannelCapacitySource : std::uint8_t { Config, Env, EnvInvalid, Default };
std::string_view control_channel_capacity_source_name(ControlChannelCapacitySource source) noexcept;

inline constexpr std::string_view kControlChannelCapacityEnv =
    "FENRA_EDGE_RETICULUM_CONTROL_CHANNEL_CAPACITY";

struct ControlChannelCapacity {
  std::optional<std::size_t> capacity;  // none: the node keeps its own default (256)
  ControlChannelCapacitySource source = ControlChannelCapacitySource::Default;
};

// The configured capacity, else the environment's text (an unsigned decimal, one leading '+'
// allowed), clamped to 16..65536; a text that does not parse is ignored (EnvInvalid).
ControlChannelCapacity resolve_control_channel_capacity(std::optional<std::size_t> configured,
                                                        std::optional<std::string_view> env_raw);

// The keepalive handed to the node: whole seconds clamped to 5..360.
std::uint64_t link_keepalive_secs(std::chrono::seconds keepalive) noexcept;

struct MeshTransportConfig {
  // Holds the node's tables and its transport identity file ("transport_identity").
  std::filesystem::path storage_dir;
  // The interface sections, in configuration order.
  std::vector<bravindle::interfaces::InterfaceConfig> interfaces;
  // The Local interfaces, in configuration order (see LocalInstanceSlots).
  std::vector<LocalInterfaceEntry> local_interfaces;
  // This node's federation key id: frames attributed to it are refused as self-attributed.
  std::string federation_key_id;
  // With a keystore the transport identity is the one it keeps under `keystore_alias` (else
  // under the federation key id), and the identity file is only adopted into it once; without
  // one the identity file is the identity.
  std::shared_ptr<keyring::TransportKeystore> transport_keystore;
  std::optional<std::string> keystore_alias;
  // Signs the announce attestation of the transport identity at construction; it becomes the
  // announce app data. Without a signer the app data below is announced as given (empty: none,
  // and no own-announce frame is pushed on links).
  std::shared_ptr<const AnnounceSigner> federation_signer;
  std::vector<std::uint8_t> announce_app_data;
  // This node's build-attestation bundle (a signed MRG object of kind
  // "build_attestation_bundle", at most 65536 bytes): pushed on every link that comes up, its
  // manifest commitment carried by the announce attestation.
  std::optional<std::vector<std::uint8_t>> own_build_bundle;
  // Yields the owner-binding frame pushed on every link this node dials, after the bundle.
  OwnerBindingSource owner_binding_source;
  // The transport-binding epoch the attestation carries.
  std::uint64_t local_epoch = 0;
  // Where announce Stage 2 roots peers and records admissions; null: announces bind Advisory
  // peers at Stage 1 only and nothing roots.
  std::shared_ptr<const RootingDirectory> rooting_directory;
  TransportBindingEnforcement transport_binding_enforcement = TransportBindingEnforcement::Advisory;
  // Whether a rooted durable save needs the peer's verified build-attestation bundle.
  BundleSaveGate bundle_save_gate = BundleSaveGate::Off;
  records::HybridPolicy hybrid_policy = records::HybridPolicy::strict();
  // With both, this node's own signed route is re-published after every periodic announce
  // (never at start: whoever builds the transport publishes it once), so a route deferred or
  // refused at one tick is retried at the next.
  std::shared_ptr<const FederationSigner> route_signer;
  std::shared_ptr<const EdgeDirectoryView> route_directory;
  // The period of the announce while listening (also sent at start and, at most every 10 s,
  // when a link comes up).
  std::chrono::seconds announce_interval{300};
  bool enable_transport = false;
  // The capacity of the node's control-plane event channel; none: the environment's
  // FENRA_EDGE_RETICULUM_CONTROL_CHANNEL_CAPACITY, else the node's default.
  std::optional<std::size_t> control_channel_capacity;
  // Pinned so advisory and bootstrap links outlive their quiet spells; none: the node derives
  // its keepalive from the link's round trip.
  std::optional<std::chrono::seconds> link_keepalive{std::chrono::seconds(30)};
  // Bounds the wait for a path (dialling a peer bound without its transport key) and for the
  // peer's confirmation of a frame. A dial's establishment waits 30 s when the node has a path
  // to the destination, `waits.dial_without_path` when it has none.
  std::chrono::milliseconds path_timeout{10'000};
  std::chrono::milliseconds link_timeout{10'000};
  // The fixed waits of a send, as every host runs them; tests shorten them to reach the end of
  // a wait without sitting through it.
  struct Waits {
    // A dial's establishment to a destination the node has no path to.
    std::chrono::seconds dial_without_path{5};
    // The stall timeout of a frame sent as a resource on a dialled link, and of an answer sent
    // as one over the link its request came on.
    std::chrono::seconds resource_stall{30};
    std::chrono::seconds reply_resource_stall{6};
    // A scoped link's establishment to a derived address (kScopedEstablishWait).
    std::chrono::seconds scoped_establish{5};
  } waits;
  // The monotonic clock of the blackhole rule cache's freshness; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> blackhole_cache_clock;
  // Where an envelope for a peer with no known destination waits for the peer's wake-up fetch;
  // used only when enabled. Without it such a send is refused as unreachable.
  std::shared_ptr<StoreAndForward> store_and_forward;
  bool store_and_forward_enabled = false;
  // The keys the node knows for a key id: with them a peer is also dialled at the
  // explicit-hash destination of its federation key and at the named destination of its
  // transport key. Null: only bound destinations are dialled.
  std::shared_ptr<const PeerKeySource> peer_key_source;
  // The operator's blackhole rules, consulted for every destination a send may dial. Null: no
  // send is blackholed.
  std::shared_ptr<BlackholeStore> blackhole_store;
};

class MeshTransport final : public EdgeTransport, public BlackholeCapable {
 public:
  // Builds and starts the node: identity loaded or made in the storage directory, the
  // attestation signed, interfaces up, the named destination registered. Throws TransportError
  // (Config for a bad setting or a failed attestation, Io when the node or an interface cannot
  // start).
  explicit MeshTransport(MeshTransportConfig config);
  ~MeshTransport() override;
  MeshTransport(const MeshTransport&) = delete;
  MeshTransport& operator=(const MeshTransport&) = delete;

  // Asks the transport to stop; so does a stop request on the token `listen` was given. A send
  // waiting for a path, a link or the peer's confirmation fails at once (within ~20 ms), every
  // later one at its first wait; `listen` returns and accepted connections are no longer
  // attached. The node keeps running until `shutdown` or the transport's destruction.
  // Idempotent; any thread.
  void stop() noexcept;
  // Stops the transport as `stop` does, then stops the node and closes its interfaces, the
  // listening sockets and the connections they accepted among them, before it returns: the
  // ports are free for the next node at once. The transport stays usable as an object: `listen`
  // returns, a later send fails with a TransportError, the destination and keys still read.
  // The owner calls it once the loops using the transport are joined, however many other
  // holders it has. Idempotent; any thread.
  void shutdown() noexcept;

  std::string transport_id() const override;
  // The expiring side of the configured blackhole store, for the edge's pruner; null without
  // a store or when the store cannot expire rules.
  std::shared_ptr<BlackholeRuleStore> blackhole_rules() const override;
  void listen(InboundSender sender, std::stop_token stop) override;
  SendOutcome send(std::string_view destination_key_id,
                   std::span<const std::uint8_t> envelope_bytes) override;
  SendOutcome send_reply(
      std::string_view destination_key_id,
      const std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>>& source,
      std::span<const std::uint8_t> envelope_bytes) override;
  SendOutcome send_on_reply_route(
      std::string_view destination_key_id,
      const std::pair<std::string, std::array<std::uint8_t, 16>>& source,
      std::span<const std::uint8_t> envelope_bytes) override;
  std::optional<BroadcastReceiver<PeerBoundNotice>> subscribe_peer_bound() override;

  // The node's named destination, as peers dial it and the own route publishes it.
  const MeshDestination& destination() const noexcept;
  // X25519 then Ed25519 public key of the transport identity.
  const std::array<std::uint8_t, 64>& transport_public_keys() const noexcept;
  // Announces the named destination with the app data on every interface.
  void announce();
  // The announce app data: the encoded attestation (or the configured bytes).
  const std::vector<std::uint8_t>& announce_app_data() const noexcept;
  // Binds a peer from a route the directory holds under the peer's own signatures: the peer
  // owns its key id. A Rooted binding is never lowered to Advisory.
  void bind_peer(std::string key_id, PeerBinding binding);
  std::optional<PeerBinding> peer_binding(std::string_view key_id) const;
  // The bundles peers presented to this transport (through the Edge binding or over links),
  // which the bundle gate of its rooted durable saves reads; lives as long as the transport.
  std::shared_ptr<PeerBundleStore> peer_bundles() const noexcept;
  // The key id a link is attributed to, or none.
  std::optional<std::string> link_peer(const std::array<std::uint8_t, 16>& link_id) const;
  // Links established now.
  std::size_t live_link_count() const;
  // The edge's counters, which the link-up pushes count into from now on; null detaches.
  void attach_metrics(std::shared_ptr<EdgeMetrics> metrics);
  // The edge's network-event bus, which announces, link changes and the listen's start and end
  // are published on from now on; null detaches.
  void attach_event_bus(std::shared_ptr<NetworkEventBus> bus);
  // The port a TCP server section of this node listens on (its index among the sections), or
  // none; lets tests and tools bind port 0 and learn the port.
  std::optional<std::uint16_t> tcp_server_port(std::size_t section_index) const;

 private:
  friend struct MeshResourceAccess;
  friend struct MeshEventAccess;
  friend struct MeshScopedAccess;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fenra::edge::transport
