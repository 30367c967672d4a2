/*
 * Runs this node's mesh transport over Reticulum. The constructor checks the configuration,
 * prepares the identity and the frames the node sends about itself, and then starts the interface
 * runtime, the node and a thread for accepted connections. listen feeds the node's events to
 * State::on_event until it is stopped, while send finds a peer's destination and picks a link and
 * a way to carry the frame. Nearly everything works on one shared State, whose tables have
 * separate mutexes. The free functions further down reach that State through MeshScopedAccess, for
 * the code that works with scoped links.
 */
#include "fenra/edge/transport/mesh_transport.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bravindle/core/channel.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/link.hpp"
#include "bravindle/core/resource_wire.hpp"
#include "bravindle/driver/identity_file.hpp"
#include "bravindle/driver/node.hpp"
#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/interface_config.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/blackhole_store.hpp"
#include "fenra/edge/transport/announce_stages.hpp"
#include "fenra/edge/transport/bootstrap_door.hpp"
#include "fenra/edge/transport/link_bundle_rooting.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/link_pushes.hpp"
#include "fenra/edge/transport/link_waits.hpp"
#include "fenra/edge/transport/scoped_links.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/edge/transport/store_and_forward.hpp"
#include "fenra/edge/transport/transport_identity.hpp"
#include "transport/blackhole_consult.hpp"
#include "transport/blackhole_store.hpp"
#include "transport/dial_candidates.hpp"
#include "transport/mesh_event_access.hpp"
#include "transport/mesh_transport_state.hpp"
#include "transport/process_throttles.hpp"
#include "transport/resource_send.hpp"
#include "transport/scoped_lane.hpp"

namespace fenra::edge::transport {
namespace {

namespace bi = bravindle::interfaces;
namespace bd = bravindle::driver;
namespace log = fenra::base::log;
using namespace std::chrono_literals;

// Both the registered destination and the one computed for a peer use these aspects. If the two
// differed, computed hashes would match no announced destination.
const std::vector<std::string> kEdgeAspects{"edge"};
constexpr std::uint64_t kDataEventCapacity = 4096;

// The transport identity, from the keystore when one is configured, else from the identity
// file of the storage directory. The storage directory holds the node's tables either way.
bd::NodeIdentity choose_identity(const MeshTransportConfig& config) {
  // With the error code a failure reaches the caller as a TransportError that names the directory,
  // not as a filesystem exception. A directory that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(config.storage_dir, ec);
  if (ec)
    throw TransportError::config("storage directory " + config.storage_dir.string() + ": " +
                                 ec.message());
  const auto path = config.storage_dir / bd::kTransportIdentityFile;
  // Without a configured alias the federation key id is used, so nodes with different key ids ask
  // one keystore for different entries.
  if (config.transport_keystore)
    return load_keystore_identity(path, config.keystore_alias.value_or(config.federation_key_id),
                                  *config.transport_keystore);
  return load_or_create_file_identity(path);
}

}  // namespace

namespace mesh_state {

bravindle::Destination named_destination(const bravindle::Identity& identity,
                                         bravindle::Direction direction) {
  auto made = bravindle::Destination::create(
      identity, direction, bravindle::DestinationType::Single, "fenra", kEdgeAspects);
  if (!made.ok()) throw TransportError::config("named destination: " + made.error().display());
  return std::move(made).value();
}

// Computes a peer's destination from its identity hash alone, with no announce needed. The name
// hash (10 bytes) and the identity hash (16) fill the 26 bytes, and the first 16 bytes of their
// SHA-256 are the destination.
MeshDestination expected_named_destination(const std::array<std::uint8_t, 16>& identity_hash) {
  static const bravindle::NameHash name = bravindle::destination_name_digest("fenra", kEdgeAspects);
  std::array<std::uint8_t, 26> material{};
  std::copy(name.begin(), name.end(), material.begin());
  std::copy(identity_hash.begin(), identity_hash.end(), material.begin() + name.size());
  const auto digest = crypto::sha256(material);
  MeshDestination out{};
  std::copy(digest.begin(), digest.begin() + out.size(), out.begin());
  return out;
}

// Like the throttles after it, this is a function-local static: created on first use and shared by
// every transport in the process. forget_process_throttles must list each of them.
LogThrottle& reverse_path_stall_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 256);
  return throttle;
}
LogThrottle& reverse_path_fallback_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 256);
  return throttle;
}
LogThrottle& inbound_drop_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 3, 64);
  return throttle;
}
LogThrottle& control_overflow_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 6, 1);
  return throttle;
}

LogThrottle& unattributed_link_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 256);
  return throttle;
}
LogThrottle& link_attribution_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 1024);
  return throttle;
}

LogThrottle& data_drop_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 6, 1);
  return throttle;
}

LogThrottle& dial_never_established_throttle() {
  static LogThrottle throttle(std::chrono::seconds(300), 2, 256);
  return throttle;
}

}  // namespace mesh_state

using namespace mesh_state;

// Default is handled after the switch, so a value outside the enumeration reads as Default too.
std::string_view control_channel_capacity_source_name(
    ControlChannelCapacitySource source) noexcept {
  switch (source) {
    case ControlChannelCapacitySource::Config:
      return "Config";
    case ControlChannelCapacitySource::Env:
      return "Env";
    case ControlChannelCapacitySource::EnvInvalid:
      return "EnvInvalid";
    case ControlChannelCapacitySource::Default:
      break;
  }
  return "Default";
}

// A configured value wins and the environment is then not looked at. Both are clamped to 16 to
// 65536: 5 becomes 16 and 100000 becomes 65536. An environment text that does not parse gives no
// capacity but its own source, so the caller can warn about it.
ControlChannelCapacity resolve_control_channel_capacity(std::optional<std::size_t> configured,
                                                        std::optional<std::string_view> env_raw) {
  static constexpr std::uint64_t kLeast = 16, kMost = 65536;
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(v, kLeast, kMost));
  };
  if (configured) return {clamp(*configured), ControlChannelCapacitySource::Config};
  if (!env_raw) return {std::nullopt, ControlChannelCapacitySource::Default};
  std::string_view digits = *env_raw;
  // One leading plus sign is allowed, so "+300" reads as 300. An empty text, a lone "+", a minus
  // sign or a space is invalid.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  const bool valid = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could already have wrapped. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly the 64-bit maximum and
    // passes, and a 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return false;  // beyond 64 bits
    value = value * 10 + d;
    return true;
  });
  if (!valid) return {std::nullopt, ControlChannelCapacitySource::EnvInvalid};
  return {clamp(value), ControlChannelCapacitySource::Env};
}

// Keeps the interval between 5 and 360 seconds: 3 becomes 5 and 600 becomes 360. Clamping the
// signed count first also keeps a negative value from turning into a huge unsigned one.
std::uint64_t link_keepalive_secs(std::chrono::seconds keepalive) noexcept {
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(keepalive.count(), 5, 360));
}

// Records the entry's name in the slot for its role and returns the interface name, such as
// "local-server-main" for a server called main. The conflict is found before the slot is written.
// Several entries of one role are allowed, and the last name stands.
std::string add_local_interface(LocalInstanceSlots& slots, const LocalInterfaceEntry& entry) {
  auto& own = entry.server ? slots.server : slots.client;
  const auto& other = entry.server ? slots.client : slots.server;
  if (other)
    throw TransportError::config(
        "Local interface conflict: transport is configured as both Local server and Local "
        "client (mutually exclusive on one node)");
  own = entry.instance_name;
  return std::string("local-") + (entry.server ? "server" : "client") + "-" + entry.instance_name;
}

// The order matters: cheap checks and the building of announce data come first, so a bad
// configuration throws before any thread or node exists. The node starts next, and only then can
// the named destination be registered and accepted connections be attached.
MeshTransport::MeshTransport(MeshTransportConfig config) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  if (s.config.federation_key_id.empty())
    throw TransportError::config("the mesh transport needs this node's federation key id");
  if (s.config.announce_interval.count() <= 0)
    throw TransportError::config("the announce interval must be positive");
  // The Local roles are settled before anything starts: a conflict ends construction here.
  LocalInstanceSlots local;
  for (const auto& entry : s.config.local_interfaces) (void)add_local_interface(local, entry);
  bd::NodeIdentity identity = choose_identity(s.config);
  bravindle::Destination named = named_destination(identity.identity(), bravindle::Direction::In);
  // The hash is copied out now because named itself is moved into the node at the end of the
  // start.
  s.named = named.hash;
  s.named_bytes = named.hash.bytes;
  // Holds 64 bytes: the x25519 key in the first 32 and the ed25519 key in the last 32, as the
  // split for the own announce below relies on.
  s.public_keys = identity.identity().public_key();
  s.identity = identity.identity();
  s.announce_app_data = s.config.announce_app_data;
  std::optional<std::array<std::uint8_t, 32>> bundle_commitment;
  if (const auto& bundle = s.config.own_build_bundle) {
    // The size is checked before the bundle is parsed, so an oversized one costs no parsing.
    if (bundle->size() > kOwnBuildBundleCap)
      throw TransportError::config("own_build_bundle is " + std::to_string(bundle->size()) +
                                   " bytes; the peer-bundle cap is " +
                                   std::to_string(kOwnBuildBundleCap) + " (FenraEdge#436/#437)");
    // The commitment enters the announce only through build_announce_app_data, and so only when a
    // signer is configured. The bundle frame is built either way.
    bundle_commitment = bundle_manifest_commitment(*bundle);
    if (!bundle_commitment)
      throw TransportError::config(
          "own_build_bundle is not a build_attestation_bundle SignedMrgObject with a "
          "canonicalizable manifest_contribution \u2014 no manifest commitment can be announced "
          "(FenraEdge#436)");
    s.own_build_bundle_frame = encode_fbnd_frame(*bundle);
  }
  if (s.config.federation_signer) {
    try {
      // Replaces the app data taken from the configuration, so a configured signer always has the
      // last word.
      s.announce_app_data = build_announce_app_data(*s.config.federation_signer, s.public_keys,
                                                    s.config.local_epoch, bundle_commitment);
    } catch (const base::Error& e) {
      throw TransportError::config(e.what());
    }
  }
  // Announces the node makes by itself (on a new or restored connection, in answer to a path
  // request) carry the attestation too.
  if (!s.announce_app_data.empty()) named.app_data = s.announce_app_data;
  if (!s.announce_app_data.empty()) {
    // This frame carries the same keys and app data as the node's announce, so a peer reached over
    // a link learns what an announce would have told it.
    OwnAnnounce own;
    std::copy(s.public_keys.begin(), s.public_keys.begin() + 32, own.x25519_public.begin());
    std::copy(s.public_keys.begin() + 32, s.public_keys.end(), own.ed25519_public.begin());
    own.named_destination = s.named_bytes;
    own.app_data = s.announce_app_data;
    s.own_announce_frame = encode_fann_frame(own);
    // The encoder refuses empty app data or more than 300 bytes. Empty is ruled out by the test
    // above, so only the length can be at fault here.
    if (!s.own_announce_frame) throw TransportError::config("announce app data exceeds 300 bytes");
  }

  // Runs the interface runtime and has to be up before the node starts, because the node brings
  // its interfaces up on it. The thread holds a plain reference to State, so State must outlive
  // it.
  s.io_thread = std::thread([&s] { s.io->run(); });
  // The sending end goes into the interface context and the receiving end to the registration
  // thread, so a connection accepted on the runtime crosses to the node through this channel.
  auto [tx, rx] = bi::make_channel<bi::InterfaceHandle>(64);
  s.context.runtime = &*s.io;
  s.context.storage_dir = s.config.storage_dir;
  // Fresh: the node's start takes the sections' ids, the connections accepted later the next.
  s.context.ids = std::make_shared<bi::InterfaceIdCounter>();
  s.context.registrations = std::move(tx);
  s.context.core = std::make_shared<bi::NodeCore>();
  // Read before identity is moved into the builder further down.
  s.context.transport_identity_hash = identity.hash();
  s.registrations = std::move(rx);

  bd::ReticulumConfig node_config;
  node_config.enable_transport = s.config.enable_transport;
  node_config.storage_path = s.config.storage_dir.string();
  // Every fragment of a frame is one payload event: a lane too small for a burst of them loses
  // fragments, and the frame with them.
  node_config.data_channel_capacity = kDataEventCapacity;
  // The sections are the builder's records: its start brings each enabled one up on this
  // transport's interface runtime under its position as interface id and applies the section
  // to the node core (mode, access code, bitrate), as for a node built from a file.
  node_config.interfaces = s.config.interfaces;
  // The node joins a frame's resource segments before this transport sees them: as many whole
  // segments as the largest frame needs.
  node_config.max_assembled_resource_size =
      (kMaxJoinedResourceBytes + bravindle::kMaxSegmentBytes - 1) / bravindle::kMaxSegmentBytes *
      bravindle::kMaxSegmentBytes;
  // Options are set on the builder one at a time, and those left alone keep the builder's own
  // default. The capacity, keepalive and Local calls below are therefore made only when there is a
  // value to give.
  bd::ReticulumNodeBuilder builder;
  const char* env_capacity = std::getenv(kControlChannelCapacityEnv.data());
  const auto capacity = resolve_control_channel_capacity(
      s.config.control_channel_capacity,
      env_capacity ? std::optional<std::string_view>(env_capacity) : std::nullopt);
  const std::string source(control_channel_capacity_source_name(capacity.source));
  // A capacity is present for the sources Config and Env. With EnvInvalid and Default the builder
  // is not called and the library's default stays in force.
  if (capacity.capacity) {
    builder.control_channel_capacity(*capacity.capacity);
    log::info(kReticulumLogTarget,
              "reticulum control-plane event channel capacity overridden (FenraEdge#508 item d)",
              {{"capacity", static_cast<std::uint64_t>(*capacity.capacity)}, {"source", source}});
  } else if (capacity.source == ControlChannelCapacitySource::EnvInvalid) {
    // EnvInvalid arises only when the variable was set, so env_capacity is not null here and can
    // be logged as text.
    log::warn(kReticulumLogTarget,
              "control-channel capacity env var did not parse as usize \u2014 IGNORED, bravindle "
              "default (256) applies (FenraEdge#508 item d)",
              {{"env_var", std::string(kControlChannelCapacityEnv)},
               {"raw", std::string(env_capacity)},
               {"source", source}});
  } else {
    log::info(kReticulumLogTarget,
              "reticulum control-plane event channel at bravindle's 256 default (FenraEdge#508 "
              "item d: a canonical-scale server should override via config or "
              "FENRA_EDGE_RETICULUM_CONTROL_CHANNEL_CAPACITY)");
  }
  if (s.config.link_keepalive) {
    // The logged stale_secs is worked out from the clamped value, so a configured 600 is logged as
    // 360 and 720.
    const std::uint64_t keepalive = link_keepalive_secs(*s.config.link_keepalive);
    builder.keepalive_interval(keepalive);
    log::info(kReticulumLogTarget,
              "reticulum link keepalive pinned for advisory/bootstrap link survival "
              "(FenraEdge#363)",
              {{"keepalive_secs", keepalive}, {"stale_secs", keepalive * 2}});
  } else {
    log::info(kReticulumLogTarget,
              "reticulum link keepalive left at bravindle's RTT-derived default (FenraEdge#363: "
              "bootstrap links may reap at ~16 s)");
  }
  // At most one of these two lines applies, because add_local_interface has already refused a
  // configuration with both roles.
  if (local.server) builder.share_instance(true).instance_name(*local.server);
  if (local.client) builder.connect_to_shared_instance(*local.client);
  builder.config(std::move(node_config))
      .identity(std::move(identity))
      // Under a keystore the secret lives there alone; the identity file was archived at
      // adoption and must not come back.
      .persist_identity(!s.config.transport_keystore)
      .interface_runtime(s.context, s.autos);
  auto built = builder.build();
  if (!built.ok()) throw TransportError::config(built.error().display());
  s.node = std::move(built).value();
  // Configuration and I/O failures keep their kind and their own detail text; any other kind is
  // reported as an I/O error with the node's full description.
  if (auto failed = s.node->start()) {
    // A section that does not start says why in its own words.
    if (failed->kind == bd::NodeError::Kind::Config) throw TransportError::config(failed->detail);
    if (failed->kind == bd::NodeError::Kind::Io) throw TransportError::io(failed->detail);
    throw TransportError::io(failed->display());
  }
  // Kept in State until listen takes it out. There is one event stream, which is why a transport
  // can be listened on once.
  s.events = s.node->take_events();
  s.blackholes =
      std::make_unique<BlackholeConsult>(s.config.blackhole_store, s.config.blackhole_cache_clock);
  if (auto failed = s.node->register_destination(std::move(named)))
    throw TransportError::io(failed->display());

  // Connections a server section accepts arrive at run time and join the running node.
  s.registration_thread = std::thread([&s] {
    // The wait is limited to 50 ms so that the thread sees the stopping flag soon even when no
    // connection arrives.
    while (!s.stopping.load()) {
      auto handle = s.registrations.recv_for(50ms);
      if (!handle) continue;
      if (auto failed = s.node->attach_interface(bd::node_interface(*handle)))
        log::warn(kMeshLogTarget, "accepted interface not attached",
                  {{"interface", handle->name}, {"error", failed->display()}});
      // The handle is moved into handles only after attaching and logging have read it. It is
      // stored whether or not the attach succeeded, so the connection's handle stays owned by
      // State.
      std::lock_guard lock(s.mutex);
      s.handles.push_back(std::move(*handle));
    }
  });
}

MeshTransport::~MeshTransport() = default;

// Only raises the flag and returns. The listen loop and the registration thread look at it between
// steps and end by themselves, so their work may still be running when this call comes back.
void MeshTransport::stop() noexcept { state_->stopping.store(true); }

void MeshTransport::shutdown() noexcept { state_->shut_down(); }

std::string MeshTransport::transport_id() const { return std::string(kMeshTransportId); }

std::shared_ptr<BlackholeRuleStore> MeshTransport::blackhole_rules() const {
  return blackhole_rule_store_of(state_->config.blackhole_store);
}

const MeshDestination& MeshTransport::destination() const noexcept { return state_->named_bytes; }

const std::array<std::uint8_t, 64>& MeshTransport::transport_public_keys() const noexcept {
  return state_->public_keys;
}

const std::vector<std::uint8_t>& MeshTransport::announce_app_data() const noexcept {
  return state_->announce_app_data;
}

void MeshTransport::announce() {
  if (auto failed = state_->node->announce(state_->named, state_->announce_app_data))
    throw TransportError::io("announce: " + failed->display());
}

// Enters or replaces a binding given by the host. It counts as owning its key and as confirmed
// now, whatever the caller put in those fields.
void MeshTransport::bind_peer(std::string key_id, PeerBinding binding) {
  binding.owns_key = true;
  binding.confirmed_at = std::chrono::steady_clock::now();
  std::lock_guard lock(state_->peer_table->mutex);
  auto [it, inserted] = state_->peer_table->peers.try_emplace(std::move(key_id), binding);
  if (inserted) return;
  // The higher of the two tiers is kept while every other field comes from the new binding, so
  // binding a peer again can move its destination but cannot lower its tier. This relies on the
  // enumerators being declared from lowest to highest.
  const BindingTier tier = std::max(it->second.tier, binding.tier);
  it->second = binding;
  it->second.tier = tier;
}

std::shared_ptr<PeerBundleStore> MeshTransport::peer_bundles() const noexcept {
  return state_->peer_bundles;
}

std::optional<PeerBinding> MeshTransport::peer_binding(std::string_view key_id) const {
  std::lock_guard lock(state_->peer_table->mutex);
  const auto it = state_->peer_table->peers.find(key_id);
  if (it == state_->peer_table->peers.end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released; later changes to the table do not
  // show in it.
  return it->second;
}

// An empty result says that no peer is recorded for the link, not that the link is down.
std::optional<std::string> MeshTransport::link_peer(
    const std::array<std::uint8_t, 16>& link) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->link_peer_keys.find(link_of(link));
  if (it == state_->link_peer_keys.end()) return std::nullopt;
  return it->second;
}

std::size_t MeshTransport::live_link_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live_links.size();
}

void MeshTransport::attach_metrics(std::shared_ptr<EdgeMetrics> metrics) {
  std::lock_guard lock(state_->metrics_mutex);
  state_->metrics = std::move(metrics);
}

// listen copies the bus into the cold-start worker's context when it starts, so a bus attached
// later does not reach that worker. Attach it before listening, which also lets it receive the
// TransportUp event.
void MeshTransport::attach_event_bus(std::shared_ptr<NetworkEventBus> bus) {
  std::lock_guard lock(state_->metrics_mutex);
  state_->network_events = std::move(bus);
}

std::optional<std::uint16_t> MeshTransport::tcp_server_port(std::size_t section_index) const {
  std::lock_guard lock(state_->context.core->mutex);
  const auto it = state_->context.core->interfaces.find(section_index);
  if (it == state_->context.core->interfaces.end()) return std::nullopt;
  const auto& name = it->second.name;
  const auto colon = name.rfind(':');
  const auto close = name.rfind(']');
  if (colon == std::string::npos || close == std::string::npos || close < colon)
    return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(name.substr(colon + 1, close - colon - 1)));
}

// Blocks the calling thread until the stop token fires, stop is called or the node ends. The two
// local guard objects clean up on every way out, an exception included, in reverse order: the
// lanes are closed and the worker joined first, and TransportDown is published after that.
void MeshTransport::listen(InboundSender sender, std::stop_token stop) {
  State& s = *state_;
  if (!s.events) throw TransportError::config("the mesh transport is already listening");
  bd::NodeEvents events = std::move(*s.events);
  // Leaves State without an event stream, so a second call to listen throws at the test above.
  s.events.reset();
  // The listener's stop is the transport's: a send waiting for a path or a link on another
  // thread (a replication round the host is joining) ends now, not at its own deadline.
  std::stop_callback stop_waits(stop, [&s] { s.stopping.store(true); });
  log::info(kAnnounceLogTarget, "Reticulum transport listening",
            {{"named_dest", base::hex_encode(s.named_bytes)}});
  {
    // The node's one destination is its named one; its interfaces are where it listens.
    std::string addr;
    {
      std::lock_guard lock(s.context.core->mutex);
      for (const auto& [index, entry] : s.context.core->interfaces) {
        if (!addr.empty()) addr += ", ";
        addr += entry.name;
      }
    }
    const std::string dest = base::hex_encode(s.named_bytes);
    NetworkEvent up;
    up.at = base::Instant::now();
    up.kind = NetworkEventKind::TransportUp;
    up.message = "Reticulum transport listening on " + addr + " (dest " + dest + ", named-dest " +
                 dest + ")";
    up.transport_id = std::string(TRANSPORT_ID_RETICULUM);
    s.publish_event(std::move(up));
  }
  // However the listen ends.
  struct PublishDown {
    State& s;
    ~PublishDown() {
      NetworkEvent down;
      down.at = base::Instant::now();
      down.kind = NetworkEventKind::TransportDown;
      down.message = "Reticulum transport listen loop exited";
      down.transport_id = std::string(TRANSPORT_ID_RETICULUM);
      s.publish_event(std::move(down));
    }
  } publish_down{s};
  s.announce_named("initial announce (named destination) failed");

  // The two cold-start lanes and their worker: Stage 2 of every announce Stage 1 takes here.
  auto [priority_tx, priority_rx] = bi::make_channel<ColdStartJob>(kColdStartPriorityCapacity);
  auto [queue_tx, queue_rx] = bi::make_channel<ColdStartJob>(kColdStartQueueCapacity);
  // Set before the first event is handled, because Stage 1 hands its jobs to the worker through
  // these two senders.
  s.priority_lane.emplace(std::move(priority_tx));
  s.cold_start_queue.emplace(std::move(queue_tx));
  // The worker gets its own context, filled once here. The peer table and the bundle store are
  // shared with State, so what Stage 2 roots there is what send looks up.
  Stage2Context stage2;
  stage2.rooting_directory = s.config.rooting_directory;
  stage2.enforcement = s.config.transport_binding_enforcement;
  stage2.hybrid_policy = s.config.hybrid_policy;
  stage2.peers = s.peer_table;
  stage2.bundle_store = s.peer_bundles;
  stage2.bundle_save_gate = s.config.bundle_save_gate;
  stage2.viewing_key_id = s.config.federation_key_id;
  {
    // The bus pointer may be replaced from another thread through attach_event_bus, so it is
    // copied under the mutex that guards it.
    std::lock_guard lock(s.metrics_mutex);
    stage2.network_events = s.network_events;
  }
  std::jthread worker =
      spawn_cold_start_worker(std::move(priority_rx), std::move(queue_rx), std::move(stage2));
  struct EndLanes {
    State& s;
    std::jthread& worker;
    ~EndLanes() {
      // The senders are dropped before the join. While they exist the worker's lanes stay open,
      // and joining first would wait on a worker that still expects jobs.
      s.priority_lane.reset();
      s.cold_start_queue.reset();
      if (worker.joinable()) worker.join();
    }
  } end_lanes{s, worker};

  auto next_announce = std::chrono::steady_clock::now() + s.config.announce_interval;
  std::uint64_t data_dropped_seen = 0;
  OwnRouteFlags route_flags;  // one listen's warnings, each given once
  while (!stop.stop_requested() && !s.stopping.load() && s.node->running()) {
    if (std::chrono::steady_clock::now() >= next_announce) {
      // Steps from the planned time and not from now, so the rhythm does not drift. After a long
      // pause the missed announces follow one per pass: with a 60-second interval and a loop held
      // until second 200, the ones due at 60, 120 and 180 go out in a row.
      next_announce += s.config.announce_interval;
      s.announce_named("periodic announce (named destination) failed");
      // The signed route needs both a signer and a directory. A failure is logged and listening
      // goes on, and the next interval tries again.
      if (s.config.route_signer && s.config.route_directory) {
        try {
          (void)publish_own_route({*s.config.route_signer, destination(), transport_public_keys(),
                                   s.config.local_epoch, *s.config.route_directory},
                                  route_flags);
        } catch (const std::exception& e) {
          log::warn(kAnnounceLogTarget, "own signed route re-publication failed",
                    {{"error", e.what()}});
        }
      }
    }
    // Payload events the node could not queue are lost with their frames; the senders' proofs
    // or retries cover them, so they are only counted here.
    const std::uint64_t data_dropped = s.node->event_counters().data_dropped_total.load();
    if (data_dropped != data_dropped_seen) {
      data_dropped_seen = data_dropped;
      if (const auto answer = data_drop_throttle().allow("data"); !answer.suppress)
        log::warn(kMeshLogTarget, "node events dropped before this transport read them",
                  {{"dropped_total", std::to_string(data_dropped)},
                   {"suppressed_prev", answer.suppressed_prev}});
    }
    // Lifecycle events the node dropped are marked before the events that follow them.
    if (auto marker = bd::take_overflow_marker(events.overflow, false)) s.on_event(*marker, sender);
    // Control events first (a link's establishment precedes its payloads), then the payload
    // lane. An idle loop waits for either lane, so a resource's completion on the control lane
    // is read as soon as it comes, not after the payload lane's wait.
    while (auto event = events.control.try_recv()) s.on_event(*event, sender);
    bool any = false;
    while (auto event = events.data.try_recv()) {
      any = true;
      s.on_event(*event, sender);
    }
    // Waits only when the payload lane was empty, and then for 1 ms at most, so the loop does not
    // spin and still returns quickly to the stop flags and the announce timer.
    if (!any) (void)events.wait(1ms);
  }
}

// Tries the cheapest way first: a link the peer already has with this node, then the channel of a
// live dialled link, then a link claimed or dialled for this frame. A default outcome means the
// frame was handed on, Queued means it waits in store-and-forward, and the failures raised here
// are thrown as TransportError.
SendOutcome MeshTransport::send(std::string_view key_id, std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  // Comes before the lookup, so a frame over the limit is not queued for store-and-forward either.
  if (bytes.size() > kMaxMeshFrameBytes)
    throw TransportError::body_too_large(bytes.size(), kMaxMeshFrameBytes);
  const auto candidates =
      resolve_dial_candidates(*s.peer_table, s.config.peer_key_source.get(), key_id);
  if (candidates.empty()) {
    log::warn(kMeshLogTarget,
              "replication/send: target is admitted but NOT rooted (knows_peer=false) — no "
              "Reticulum destination resolved. Cause: a v7 explicit-hash peer (e.g. "
              "fenra-canonical-1) that was never prime_peer'd, or an announce-rooted peer whose "
              "announce has not been received. This send cannot address the peer; anti-entropy "
              "will not converge until it roots.",
              {{"destination_key_id", std::string(key_id)}});
    // Queuing covers only a peer with no known destination. Once a destination is known, a failed
    // dial or transfer is thrown and the frame is not kept.
    if (s.config.store_and_forward_enabled && s.config.store_and_forward) {
      try {
        s.config.store_and_forward->queue(key_id, bytes);
      } catch (const std::exception& e) {
        throw TransportError::io(std::string("store-and-forward queue: ") + e.what());
      }
      log::info(
          kMeshLogTarget,
          "replication/send: unrooted target queued for store-and-forward wake-up fetch (§24)",
          {{"destination_key_id", std::string(key_id)}});
      return {SendOutcome::Kind::Queued, {}, {}};
    }
    throw TransportError::unreachable(
        "no Reticulum destination known for destination_key_id=" + std::string(key_id) +
        " (not directory-resolvable and no announce received)");
  }
  // Every destination the peer may be reached at is cleared before anything goes out: a rule on
  // any of them refuses the send.
  for (const auto& candidate : candidates) s.blackholes->consult(candidate.destination);

  // No table lock is held across the send.
  if (s.try_reverse_path(key_id, bytes, std::nullopt)) return {};

  // Runs parallel to candidates: paths[i] belongs to candidates[i], and the index returned by the
  // choice is used in both.
  std::vector<bool> paths;
  paths.reserve(candidates.size());
  for (const auto& candidate : candidates) paths.push_back(s.has_path(candidate.destination));
  const auto chosen_at = choose_dial_candidate(candidates, paths);
  if (!chosen_at)
    throw TransportError::unreachable("dial selection yielded no candidate for " +
                                      std::string(key_id));
  const DialCandidate& chosen = candidates[*chosen_at];
  const bool chosen_has_path = paths[*chosen_at];
  {
    std::string listed;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      listed += (i ? ", " : "") + describe_candidate(candidates[i], paths[i]);
    const std::string described = describe_candidate(chosen, chosen_has_path);
    const std::string key(key_id);
    // Worth an info line only when a known path moved the choice away from the first candidate;
    // the ordinary choice is logged at debug level.
    if (*chosen_at != 0 && chosen_has_path)
      log::info(kMeshLogTarget,
                "dial target chosen by ROUTABILITY over legacy preference (FenraEdge#336 v13.8.0)",
                {{"destination_key_id", key}, {"chosen", described}, {"candidates", listed}});
    else
      log::debug(kMeshLogTarget, "dial candidate selection (FenraEdge#336)",
                 {{"destination_key_id", key}, {"chosen", described}, {"candidates", listed}});
  }
  // With a known path the dial gets 30 seconds. Without one the path has to be found first, so the
  // configured wait applies.
  const std::chrono::seconds dial_timeout =
      chosen_has_path ? 30s : s.config.waits.dial_without_path;
  bravindle::DestinationHash dest{};
  dest.bytes = chosen.destination;

  // A frame for the channel rides any live dialled link, beside whatever resource it carries.
  // A frame for a resource needs a link no other resource send holds: an idle one is claimed,
  // or a link of its own is dialled (claimed as it comes up).
  auto reused = [&](const bravindle::LinkId& link) {
    log::trace(kMeshLogTarget, "reusing the live identified link to this peer (FenraEdge#532)",
               {{"key_id", std::string(key_id)}, {"link", link_text(link)}});
  };
  std::optional<bravindle::LinkId> live;
  {
    // The mutex is held only for the lookup, as sending may take long and other threads need the
    // link tables meanwhile.
    std::lock_guard lock(s.mutex);
    live = s.dialled_link_to(dest);
  }
  // Whether a frame fits depends on the link, so the test can only be made once a link has been
  // found.
  if (live && s.fits_channel(*live, bytes.size())) {
    reused(*live);
    s.send_frame_on(*live, bytes);
    return {};
  }
  {
    // Finding an idle link and claiming it happen under one hold of the mutex, so two large sends
    // cannot settle on the same link.
    std::lock_guard lock(s.mutex);
    live = s.claim_idle_dialled_link(dest);
  }
  if (live)
    reused(*live);
  else
    live = s.dial_task(key_id, chosen, chosen_has_path, dial_timeout, *s.dial_gate_for(dest), true);
  // Lives until the function returns, so the claim spans the transfer below and also ends when
  // that transfer throws. At this point live is set on both branches.
  State::BusyClaim claim{s, *live};
  // Asked again because the link may be a different one from that tested above, or newly dialled,
  // and may have room for the frame in its channel.
  if (s.fits_channel(*live, bytes.size())) {
    s.send_frame_on(*live, bytes);
    return {};
  }
  // Last resort for a frame too large for the channel. The call ends on success, on a stall, at
  // the 120-second cap or when the transport stops; a declined transfer is turned into an I/O
  // error here.
  if (send_frame_as_resource(*s.node, s.resource_stages, *live, bytes,
                             s.config.waits.resource_stall, 120s,
                             s.stop_check()) == ResourceSendOutcome::Declined)
    throw TransportError::io("reticulum send_resource: transfer in progress");
  return {};
}

namespace {

// Size bound and blackhole consult, then the request's own link when the route names a live one
// of this transport; true when the frame went on it.
bool ride_request_link(const MeshTransport& transport, std::string_view key_id,
                       const std::pair<std::string, std::array<std::uint8_t, 16>>& source,
                       std::span<const std::uint8_t> bytes) {
  // False covers three cases: the route belongs to another transport, its link is no longer live,
  // or the link did not carry the frame. An oversized frame throws instead, and so does a peer
  // refused by a blackhole rule.
  auto& s = MeshScopedAccess::state_of(transport);
  if (bytes.size() > kMaxMeshFrameBytes)
    throw TransportError::body_too_large(bytes.size(), kMaxMeshFrameBytes);
  // A blackholed peer is refused before any link is touched, as a send by route would be.
  consult_blackholes(transport, key_id);
  if (source.first != kMeshTransportId) return false;
  const auto link = link_of(source.second);
  {
    // Checked and released before the send, so the link may still go down in between;
    // try_reverse_path then reports false.
    std::lock_guard lock(s.mutex);
    if (!s.live_links.contains(link)) return false;
  }
  // Naming the link limits the attempt to the one the request came in on, whereas send passes none
  // and leaves the choice open.
  return s.try_reverse_path(key_id, bytes, link);
}

}  // namespace

SendOutcome MeshTransport::send_on_reply_route(
    std::string_view key_id, const std::pair<std::string, std::array<std::uint8_t, 16>>& source,
    std::span<const std::uint8_t> bytes) {
  // Another transport's route and a link that is gone read alike: this call never dials.
  if (!ride_request_link(*this, key_id, source, bytes))
    throw TransportError::unreachable(
        "no live reply path " + base::hex_encode(source.second) + " to " + std::string(key_id) +
        " \u2014 the link the request arrived on is gone or would not carry the reply "
        "(FenraEdge#739)");
  return {};
}

std::optional<BroadcastReceiver<PeerBoundNotice>> MeshTransport::subscribe_peer_bound() {
  return state_->peer_bound_tx.subscribe();
}

// Sends on exactly the link given and returns the outcome as it is, where MeshTransport::send
// turns a declined transfer into an error. No idle link is claimed here; choosing a suitable one
// is up to the caller.
ResourceSendOutcome MeshResourceAccess::send(MeshTransport& transport,
                                             const std::array<std::uint8_t, 16>& link,
                                             std::span<const std::uint8_t> frame,
                                             std::chrono::milliseconds stall_timeout,
                                             std::chrono::milliseconds hard_cap) {
  auto& s = *transport.state_;
  return send_frame_as_resource(*s.node, s.resource_stages, link_of(link), frame, stall_timeout,
                                hard_cap, s.stop_check());
}

// The pointers refer into the transport's State and are not owned, so they must not be used after
// the transport is gone.
MeshScopedAccess::Handles MeshScopedAccess::of(const MeshTransport& transport) {
  auto& s = *transport.state_;
  return {s.node.get(), &*s.identity, &s.scoped_lane};
}

// Gives a State that can be changed even from a const transport, since constness does not pass
// through the pointer. That is how the const functions below can lock its mutexes and drop its
// caches.
MeshTransport::State& MeshScopedAccess::state_of(const MeshTransport& transport) {
  return *transport.state_;
}

// ---- scoped links ----

std::vector<MeshDestination> known_destinations(const MeshTransport& transport,
                                                std::string_view key_id) {
  // Keeps the order of resolve_dial_candidates. A peer that cannot be resolved gives an empty list
  // and no error.
  auto& s = MeshScopedAccess::state_of(transport);
  std::vector<MeshDestination> out;
  for (const auto& candidate :
       resolve_dial_candidates(*s.peer_table, s.config.peer_key_source.get(), key_id))
    out.push_back(candidate.destination);
  return out;
}

std::optional<MeshPathEntry> path_entry(const MeshTransport& transport,
                                        const MeshDestination& destination) {
  auto& s = MeshScopedAccess::state_of(transport);
  bravindle::DestinationHash hash{};
  hash.bytes = destination;
  // get returns a pointer into the node's own table, valid only while the core is locked, so the
  // fields are copied out before the lock ends.
  auto lock = lock_recovering(s.node->driver().core_mutex);
  const bravindle::PathEntry* entry = s.node->driver().core.transport.path_table.get(hash);
  if (!entry) return std::nullopt;
  MeshPathEntry out;
  out.hops = entry->hops;
  // A path without a next hop leaves next_hop empty, which the caller can tell apart from having
  // no path at all.
  if (entry->next_hop) {
    MeshDestination next{};
    std::copy(entry->next_hop->begin(), entry->next_hop->end(), next.begin());
    out.next_hop = next;
  }
  return out;
}

void invalidate_blackhole_cache(const MeshTransport& transport) {
  MeshScopedAccess::state_of(transport).blackholes->invalidate();
}

void consult_blackholes(const MeshTransport& transport, std::string_view key_id) {
  // Checks every destination the peer may be reached at. For a peer with no known destination
  // there is nothing to check, and the call returns normally.
  auto& s = MeshScopedAccess::state_of(transport);
  for (const auto& candidate :
       resolve_dial_candidates(*s.peer_table, s.config.peer_key_source.get(), key_id))
    s.blackholes->consult(candidate.destination);
}

// Goes through the candidates in order and returns the first key found. For each one the binding's
// own key is preferred to the key heard in an announce, and only when both are missing does the
// next candidate get its turn.
std::optional<std::array<std::uint8_t, 32>> peer_transport_key(const MeshTransport& transport,
                                                               std::string_view key_id) {
  auto& s = MeshScopedAccess::state_of(transport);
  for (const auto& candidate :
       resolve_dial_candidates(*s.peer_table, s.config.peer_key_source.get(), key_id)) {
    const auto& key = candidate.transport_ed25519_key;
    if (std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b != 0; })) return key;
    // A binding without the key: the key the destination's announce carried, when heard.
    bravindle::DestinationHash dest{};
    dest.bytes = candidate.destination;
    // Taken anew for each candidate and held until the key has been copied, because the entry
    // belongs to the node's core.
    auto lock = lock_recovering(s.node->driver().core_mutex);
    const auto it = s.node->driver().core.known_identities.find(dest);
    if (it == s.node->driver().core.known_identities.end()) continue;
    std::array<std::uint8_t, 32> heard{};
    std::copy(it->second.ed25519_public().begin(), it->second.ed25519_public().end(),
              heard.begin());
    return heard;
  }
  return std::nullopt;
}

MeshLinkId connect_scoped(MeshTransport& transport, std::string_view key_id,
                          const MeshDestination& destination,
                          const std::array<std::uint8_t, 32>& peer_key) {
  return MeshScopedAccess::state_of(transport).connect_scoped(key_id, destination, peer_key).bytes;
}

std::optional<ScopedLinkLease> reserve_idle_scoped_link(MeshTransport& transport,
                                                        const MeshDestination& member) {
  return MeshScopedAccess::state_of(transport).reserve_idle_scoped(member);
}

// The link stays leased for as long as the returned object lives, so the caller has to keep it
// through its use of the link; dropping it early lets reserve_idle_scoped_link give the link to
// someone else.
ScopedLinkLease scoped_dial_task(MeshTransport& transport, std::string_view key_id,
                                 const MeshDestination& destination,
                                 const std::array<std::uint8_t, 32>& peer_key) {
  return MeshScopedAccess::state_of(transport).scoped_dial_task(key_id, destination, peer_key);
}

// Returns 0 for a link the node does not have. The core lock covers only that test and is released
// before the budget is worked out.
std::size_t channel_fragment_size(const MeshTransport& transport, const MeshLinkId& link) {
  auto& s = MeshScopedAccess::state_of(transport);
  {
    auto lock = lock_recovering(s.node->driver().core_mutex);
    if (!s.node->driver().core.links.contains(link_of(link))) return 0;
  }
  return s.message_budget(link_of(link));
}

ChannelReport send_on_link_channel(MeshTransport& transport, const MeshLinkId& link,
                                   const std::vector<std::vector<std::uint8_t>>& fragments) {
  // A send that stops early is not an error here: the caller has to compare sent with total and
  // look at stalled.
  const auto sent = MeshScopedAccess::state_of(transport).send_messages(link_of(link), fragments);
  return {sent.sent, sent.total, sent.stalled};
}

bool send_resource_on_link(MeshTransport& transport, const MeshLinkId& link,
                           std::span<const std::uint8_t> frame,
                           std::chrono::milliseconds stall_timeout,
                           std::chrono::milliseconds hard_cap) {
  // Every outcome other than Sent becomes false, so a caller that needs the reason must use
  // MeshResourceAccess::send.
  return MeshResourceAccess::send(transport, link, frame, stall_timeout, hard_cap) ==
         ResourceSendOutcome::Sent;
}

bool link_is_active(const MeshTransport& transport, const MeshLinkId& link) {
  return MeshScopedAccess::state_of(transport).link_active(link_of(link));
}

void forget_scoped_link(MeshTransport& transport, const MeshDestination& member,
                        const MeshLinkId& link) {
  auto& lists = MeshScopedAccess::state_of(transport).scoped_links_by_destination;
  std::lock_guard lock(lists.mutex);
  const auto it = lists.lists.find(member);
  if (it == lists.lists.end()) return;
  // Takes out one link and then the member's entry if nothing is left, the same rule
  // reserve_idle_scoped_link follows, so no empty lists pile up.
  std::erase(it->second, link);
  if (it->second.empty()) lists.lists.erase(it);
}

std::vector<MeshLinkId> leased_scoped_links(const MeshTransport& transport) {
  auto& leases = *MeshScopedAccess::state_of(transport).scoped_link_leases;
  std::lock_guard lock(leases.mutex);
  // A copy taken under the lock; leases may begin or end as soon as it is returned.
  return {leases.held.begin(), leases.held.end()};
}

std::vector<MeshLinkId> scoped_links_to(const MeshTransport& transport,
                                        const MeshDestination& member) {
  auto& lists = MeshScopedAccess::state_of(transport).scoped_links_by_destination;
  std::lock_guard lock(lists.mutex);
  const auto it = lists.lists.find(member);
  if (it == lists.lists.end()) return {};
  // May still name links that have gone down, as dead ones are removed when a link is next
  // reserved or is forgotten by name.
  return it->second;
}

// Three answers: empty for a link with no entry, otherwise the stored flag. Only links whose flag
// is true can be reserved as idle scoped links.
std::optional<bool> link_plane(const MeshTransport& transport, const MeshLinkId& link) {
  auto& planes = MeshScopedAccess::state_of(transport).link_planes;
  std::lock_guard lock(planes.mutex);
  const auto it = planes.planes.find(link);
  if (it == planes.planes.end()) return std::nullopt;
  return it->second;
}

std::size_t MeshResourceAccess::tracked_resources(MeshTransport& transport) {
  auto& s = *transport.state_;
  std::lock_guard lock(s.resource_stages.mutex);
  return s.resource_stages.entries.size();
}

// An empty result means that no gate exists for the destination, which is different from 0, where
// all permits are in use.
std::optional<std::size_t> MeshResourceAccess::free_dial_permits(
    MeshTransport& transport, const std::array<std::uint8_t, 16>& destination) {
  auto& s = *transport.state_;
  bravindle::DestinationHash dest{};
  dest.bytes = destination;
  std::shared_ptr<DialGate> gate;
  {
    std::lock_guard lock(s.mutex);
    const auto it = s.dial_gates.find(dest);
    if (it == s.dial_gates.end()) return std::nullopt;
    // The shared pointer keeps the gate alive after the mutex is released, so counting its permits
    // does not hold up other users of State.
    gate = it->second;
  }
  // Taken and given straight back: a dial that starts meanwhile waits at most one release.
  std::size_t free = 0;
  while (free < static_cast<std::size_t>(kDialPermits) && gate->try_acquire()) ++free;
  if (free > 0) gate->release(static_cast<std::ptrdiff_t>(free));
  return free;
}

// Sets whether the link accepts incoming resources or refuses them all. It affects this link only,
// and the result is ignored, so nothing is reported if the node could not apply it.
void MeshResourceAccess::take_resources(MeshTransport& transport,
                                        const std::array<std::uint8_t, 16>& link, bool take) {
  (void)transport.state_->node->with_core([&](bravindle::StdNodeCore& core) {
    (void)bravindle::set_resource_strategy(
        core, link_of(link), take ? bravindle::kResourceAcceptAll : bravindle::kResourceAcceptNone);
  });
}

SendOutcome MeshTransport::send_reply(
    std::string_view key_id,
    const std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>>& source,
    std::span<const std::uint8_t> bytes) {
  // Without a source, or when its link did not carry the answer, this becomes an ordinary send
  // that checks size and blackhole rules again and may dial. send_on_reply_route is the strict
  // form, which throws instead.
  if (source) {
    // The size bound and the blackhole refusal end the reply here; a link that cannot carry it
    // leaves the answer to an ordinary send, which may dial.
    if (ride_request_link(*this, key_id, *source, bytes)) {
      log::debug(kReticulumLogTarget,
                 "answer delivered on the link its request arrived on (FenraEdge#683/#353)",
                 {{"destination_key_id", std::string(key_id)},
                  {"link", base::hex_encode(source->second)}});
      return {};
    }
  }
  return send(key_id, bytes);
}

}  // namespace fenra::edge::transport

namespace fenra::edge::transport {

// Clears what earlier transports in this process left behind, so suppression starts afresh. A new
// process-wide throttle has to be added to one of the two lists, or its old counts will go on
// silencing warnings.
void forget_process_throttles() {
  for (LogThrottle* throttle :
       {&reverse_path_stall_throttle(), &reverse_path_fallback_throttle(), &inbound_drop_throttle(),
        &control_overflow_throttle(), &unattributed_link_throttle(), &link_attribution_throttle(),
        &data_drop_throttle(), &dial_never_established_throttle(), &push_log_throttle(),
        &bundle_refusal_throttle()})
    throttle->clear();
  // The announce throttles live together in one object but are cleared one by one, so a field
  // added there needs an entry here as well.
  AnnounceThrottles& announces = process_announce_throttles();
  for (LogThrottle* throttle :
       {&announces.directory_and_advisory, &announces.foreign_app_data, &announces.route_changes,
        &announces.admissions, &announces.capacity})
    throttle->clear();
}

void MeshEventAccess::handle(MeshTransport& transport, const bravindle::NodeEvent& event,
                             const InboundSender& sender) {
  transport.state_->on_event(event, sender);
}

}  // namespace fenra::edge::transport
