// The node handle: construction, start on a thread of its own, host operations and the
// bounded stop.

#include "bravindle/driver/node.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/storage.hpp"
#include "bravindle/std/node_start.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "management_server.hpp"
#include "node_shared.hpp"

namespace bravindle::driver {

namespace log = fenra::base::log;

namespace {
constexpr std::string_view kTarget = "bravindle_std::driver";
constexpr std::string_view kBuilder = "bravindle_std::driver::builder";
constexpr auto kShutdownBound = std::chrono::milliseconds(400);
constexpr std::size_t kOutputQueueCap = 256;

// The first 8 bytes of an identity hash, as log lines show it.
std::string short_hash(const Hash16& hash) { return to_hex(std::span(hash).first(8)); }

}  // namespace

NodeInterface node_interface(interfaces::InterfaceHandle& handle,
                             std::optional<interfaces::InterfaceConfig> section) {
  NodeInterface out;
  out.name = handle.name;
  out.incoming = std::move(handle.incoming);
  out.outgoing = std::move(handle.outgoing);
  out.status = handle.status;
  if (handle.hw_mtu) out.hardware_mtu = static_cast<std::uint32_t>(*handle.hw_mtu);
  out.section = std::move(section);
  out.local_client = handle.local_client;
  out.shared_instance_uplink = handle.shared_instance_uplink;
  out.radio = handle.radio;
  return out;
}

interfaces::InterfaceConfig auto_interface_section(AutoInterfaceSettings settings) {
  interfaces::InterfaceConfig c;
  c.type = "AutoInterface";
  c.group_id = fenra::base::utf8_lossy(std::string_view(
      reinterpret_cast<const char*>(settings.group_id.data()), settings.group_id.size()));
  c.discovery_scope = std::move(settings.discovery_scope);
  c.devices = std::move(settings.devices);
  c.ignored_devices = std::move(settings.ignored_devices);
  c.discovery_port = settings.discovery_port;
  c.data_port = settings.data_port;
  c.multicast_loopback = settings.multicast_loopback;
  c.multicast_address_type = settings.permanent_multicast_address ? "permanent" : "temporary";
  return c;
}

NodeShared::NodeShared(TransportSettings settings, const StorageCaps& caps)
    : driver(std::move(settings), kOutputQueueCap, caps) {}

// ---------------------------------------------------------------------------------------------
// Builder

std::filesystem::path default_config_dir() {
  std::error_code ec;
  if (std::filesystem::is_regular_file("/etc/reticulum/config", ec)) return "/etc/reticulum";
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home != nullptr ? std::filesystem::path(home) : ".";
  if (std::filesystem::is_regular_file(base / ".config" / "reticulum" / "config", ec)) {
    return base / ".config" / "reticulum";
  }
  return base / ".reticulum";
}

ReticulumNodeBuilder& ReticulumNodeBuilder::config(ReticulumConfig value) {
  config_ = std::move(value);
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::storage_path(std::filesystem::path value) {
  storage_path_ = std::move(value);
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::identity(NodeIdentity value) {
  identity_.reset();
  identity_.emplace(std::move(value));
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::persist_identity(bool value) {
  persist_identity_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::add_interface(NodeInterface value) {
  interfaces_.push_back(std::move(value));
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::add_auto_interface(AutoInterfaceSettings settings) {
  added_sections_.push_back(auto_interface_section(std::move(settings)));
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::interface_runtime(
    interfaces::InterfaceBuildContext& context, interfaces::AutoInterfaceRegistry& autointerfaces) {
  interface_context_ = &context;
  autointerfaces_ = &autointerfaces;
  return *this;
}
std::vector<interfaces::InterfaceConfig> ReticulumNodeBuilder::interface_sections() const {
  std::vector<interfaces::InterfaceConfig> out = config_.interfaces;
  out.insert(out.end(), added_sections_.begin(), added_sections_.end());
  return out;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::enable_transport(bool value) {
  enable_transport_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::flush_interval_secs(std::uint64_t value) {
  flush_interval_secs_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::control_channel_capacity(std::uint64_t value) {
  control_capacity_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::data_channel_capacity(std::uint64_t value) {
  data_capacity_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::keepalive_interval(std::uint64_t seconds) {
  keepalive_ = seconds;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::traffic_sample_period(std::chrono::milliseconds value) {
  traffic_sample_period_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::max_links(std::uint64_t value) {
  max_links_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::event_channels(bool value) {
  event_channels_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::share_instance(bool value) {
  share_instance_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::instance_name(std::string value) {
  instance_name_ = std::move(value);
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::connect_to_shared_instance(std::string instance) {
  connect_to_shared_instance_ = std::move(instance);
  return *this;
}

Result<std::unique_ptr<ReticulumNode>, NodeError> ReticulumNodeBuilder::build() {
  const ReticulumConfig& c = config_;
  std::vector<interfaces::InterfaceConfig> sections = interface_sections();
  std::optional<std::string> shared_name;
  if (share_instance_.value_or(c.shared_instance)) {
    shared_name = instance_name_.value_or(c.instance_name);
  }
  const bool runs_interfaces =
      !sections.empty() || shared_name.has_value() || connect_to_shared_instance_.has_value();
  if (runs_interfaces && (interface_context_ == nullptr || autointerfaces_ == nullptr ||
                          interface_context_->runtime == nullptr)) {
    return Err{NodeError::config("interface sections need an interface runtime")};
  }
  std::filesystem::path dir;
  if (storage_path_) {
    dir = *storage_path_;
  } else if (c.storage_path) {
    dir = *c.storage_path;
  } else {
    dir = default_config_dir() / "storage";
  }
  // Settled before the storage directory is made: a path inside it makes the directory itself.
  std::optional<NodeIdentity> network_identity;
  if (c.network_identity) {
    network_identity =
        detail::load_network_identity(detail::network_identity_path(*c.network_identity, dir));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err{NodeError::storage("Failed to create storage dir: " + ec.message())};

  const auto id_path = dir / kTransportIdentityFile;
  std::optional<NodeIdentity> identity;
  if (identity_) {
    if (!persist_identity_) {
      // Kept elsewhere by the host: nothing is written here.
    } else if (auto failed = save_identity_file(id_path, *identity_)) {
      log::warn(kBuilder, "failed to persist explicit identity: " + failed->message);
    }
    identity = std::move(identity_);
    identity_.reset();
  } else {
    auto loaded = load_identity_file(id_path);
    if (!loaded)
      return Err{NodeError::storage("failed to load identity: " + loaded.error().message)};
    if (loaded.value()) {
      identity = std::move(*loaded.value());
      log::info(kBuilder, "Loaded transport identity: " + short_hash(identity->hash()));
      log::info(kBuilder, "", {{"event", "IDENTITY"}, {"node", to_hex(identity->hash())}});
    } else {
      identity = NodeIdentity::generate();
      if (auto failed = save_identity_file(id_path, *identity)) {
        return Err{NodeError::storage("failed to save identity: " + failed->message)};
      }
      log::info(kBuilder, "Generated new transport identity: " + short_hash(identity->hash()));
      log::info(kBuilder, "", {{"event", "IDENTITY"}, {"node", to_hex(identity->hash())}});
    }
  }

  TransportSettings settings;
  settings.enable_transport = enable_transport_.value_or(c.enable_transport);
  settings.path_entries_dump = c.path_entries_dump;
  settings.transport_identity_hash = identity->hash();
  auto shared = std::make_shared<NodeShared>(settings, choose_storage_caps(c.storage));
  shared->storage_dir = dir;
  shared->identity_hash = identity->hash();
  shared->network_identity = std::move(network_identity);
  shared->transport_identity = *identity;
  shared->flush_interval_secs =
      std::max<std::uint64_t>(flush_interval_secs_.value_or(c.flush_interval_secs), 1);
  if (traffic_sample_period_)
    shared->traffic->period = std::max(*traffic_sample_period_, std::chrono::milliseconds(1));
  StdNodeCore& core = shared->driver.core;
  core.keepalive_override = keepalive_ ? keepalive_ : c.keepalive_interval;
  core.link_cap = max_links_ ? max_links_ : c.max_links;
  detail::load_tables(core, dir, shared->known_destinations);
  core.transport.store_dozizoz = detail::dozizoz_writer(core, dir / kDozizozDir);
  // A known dozizoz that ages out of the core loses its stored copy too.
  core.transport.forget_stored_dozizoz = [dozizozs = dir / kDozizozDir](const DestinationHash& d) {
    std::error_code ignored;
    std::filesystem::remove(dozizozs / to_hex(d.bytes), ignored);
  };

  if (event_channels_) {
    const std::size_t control =
        std::max<std::uint64_t>(control_capacity_.value_or(c.control_channel_capacity), 1);
    const std::size_t data =
        std::max<std::uint64_t>(data_capacity_.value_or(c.data_channel_capacity), 1);
    auto bell = std::make_shared<EventBell>();
    auto [ctx, crx] = make_event_channel<NodeEvent>(control, bell);
    auto [dtx, drx] = make_event_channel<NodeEvent>(data, bell);
    shared->control_tx.emplace(std::move(ctx));
    shared->data_tx.emplace(std::move(dtx));
    shared->host_events.emplace(
        NodeEvents{std::move(crx), std::move(drx),
                   OverflowMarkerState{shared->pending_dropped, std::nullopt,
                                       std::chrono::milliseconds(1000)},
                   std::move(bell)});
  }
  shared->interfaces = std::move(interfaces_);
  interfaces_.clear();
  shared->sections = std::move(sections);
  added_sections_.clear();
  shared->share_instance = std::move(shared_name);
  shared->connect_to_shared_instance = connect_to_shared_instance_;
  shared->interface_context = interface_context_;
  shared->autointerfaces = autointerfaces_;
  return std::unique_ptr<ReticulumNode>(new ReticulumNode(std::move(shared)));
}

// ---------------------------------------------------------------------------------------------
// The node handle

ReticulumNode::ReticulumNode(std::shared_ptr<NodeShared> shared) : shared_(std::move(shared)) {}

ReticulumNode::~ReticulumNode() { stop(); }

NodeDriver& ReticulumNode::driver() { return shared_->driver; }
const Hash16& ReticulumNode::identity_hash() const { return shared_->identity_hash; }
const std::filesystem::path& ReticulumNode::storage_dir() const { return shared_->storage_dir; }
const std::vector<interfaces::InterfaceConfig>& ReticulumNode::interface_sections() const {
  return shared_->sections;
}
const EventCounters& ReticulumNode::event_counters() const { return shared_->counters; }
bool ReticulumNode::running() const { return shared_->running.load(std::memory_order_acquire); }

std::optional<NodeEvents> ReticulumNode::take_events() {
  std::lock_guard lock(shared_->state_mutex);
  auto out = std::move(shared_->host_events);
  shared_->host_events.reset();
  return out;
}

std::optional<NodeError> ReticulumNode::start() {
  std::lock_guard state(shared_->state_mutex);
  if (shared_->started) return NodeError::config("node already running");

  // Section i is interface i, enabled or not; the handles added in code take the ids after the
  // last section, and so do the interfaces the sections' tasks find later (the context's
  // counter is moved past the sections).
  const auto& sections = shared_->sections;
  std::vector<std::pair<InterfaceId, NodeInterface>> started;
  if (!sections.empty() || shared_->share_instance || shared_->connect_to_shared_instance) {
    interfaces::InterfaceBuildContext& context = *shared_->interface_context;
    if (!context.ids) context.ids = std::make_shared<interfaces::InterfaceIdCounter>();
    // The interfaces tell the loop when they come back, when a TCP client has connected and
    // when a shared instance goes away.
    if (!context.reconnects) {
      auto [tx, rx] = interfaces::make_channel<InterfaceId>(16);
      context.reconnects = std::move(tx);
      shared_->reconnect_rx = std::move(rx);
    }
    if (!context.tunnel_requests) {
      auto [tx, rx] = interfaces::make_channel<InterfaceId>(16);
      context.tunnel_requests = std::move(tx);
      shared_->tunnel_request_rx = std::move(rx);
    }
    if (!context.shared_instance_losses) {
      auto [tx, rx] = interfaces::make_channel<InterfaceId>(16);
      context.shared_instance_losses = std::move(tx);
      shared_->shared_instance_loss_rx = std::move(rx);
    }
    for (InterfaceId taken = context.ids->take(); taken + 1 < sections.size();
         taken = context.ids->take()) {
    }
    interfaces::NodeStartSettings settings{sections, shared_->share_instance,
                                           shared_->connect_to_shared_instance, {}};
    std::vector<interfaces::InterfaceHandle> handles;
    try {
      handles = interfaces::start_interfaces(settings, context, *shared_->autointerfaces);
    } catch (const interfaces::NodeStartError& e) {
      if (e.kind() == interfaces::NodeStartError::Kind::Io) return NodeError::io(e.what());
      if (e.kind() == interfaces::NodeStartError::Kind::SharedInstanceNameInUse)
        return NodeError::name_in_use(e.what());
      return NodeError::config(e.what());
    }
    // A served instance also offers its management calls, beside the data socket.
    if (shared_->share_instance) start_rpc_server(*shared_->share_instance, shared_);
    for (auto& handle : handles) {
      std::optional<interfaces::InterfaceConfig> section;
      if (handle.id < sections.size()) section = sections[handle.id];
      started.emplace_back(handle.id, node_interface(handle, std::move(section)));
      shared_->section_handles.push_back(std::move(handle));
    }
  }
  shared_->started = true;

  std::vector<std::unique_ptr<detail::RegisteredInterface>> registry;
  {
    auto lock = lock_recovering(shared_->driver.core_mutex);
    TransportEngine& engine = shared_->driver.core.transport;
    auto enter = [&](InterfaceId id, NodeInterface& desc) {
      shared_->traffic->add(id, desc.status);
      register_in_core(engine, id, desc);
      register_section(shared_->driver.core, id, desc);
      registry.push_back(std::make_unique<detail::RegisteredInterface>(id, std::move(desc)));
    };
    for (auto& [section_id, desc] : started) enter(section_id, desc);
    InterfaceId id = sections.size();
    for (auto& desc : shared_->interfaces) enter(id++, desc);
    shared_->next_interface_id.store(id);
    log::info(kTarget, "Node started with " + std::to_string(registry.size()) +
                           " interface(s), transport " +
                           (engine.settings.enable_transport ? "enabled" : "disabled"));
  }
  shared_->interfaces.clear();
  try {
    std::thread(detail::run_traffic_counter, std::weak_ptr<detail::TrafficRegistry>(shared_->traffic))
        .detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, std::string("traffic-counter thread not spawned: ") + e.what());
  }
  std::optional<detail::EventSink> sink;
  if (shared_->control_tx && shared_->data_tx) {
    sink.emplace(std::move(*shared_->control_tx), std::move(*shared_->data_tx), shared_->counters,
                 shared_->pending_dropped);
    shared_->control_tx.reset();
    shared_->data_tx.reset();
  }
  auto wakeup = shared_->wakeup;
  shared_->driver.outputs.set_notify([wakeup] { wakeup->notify(); });

  shared_->completions.reopen();
  std::promise<void> finished;
  shared_->done = finished.get_future();
  shared_->running.store(true, std::memory_order_release);
  // The thread keeps the shared state alive: a loop that overruns the shutdown bound finishes
  // on its own after the handle is gone.
  shared_->thread = std::thread([shared = shared_, registry = std::move(registry),
                                 sink = std::move(sink), finished = std::move(finished)]() mutable {
    pthread_setname_np(pthread_self(), "reticulum-node");
    try {
      run_event_loop(shared, std::move(registry), std::move(sink));
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("event loop failed: ") + e.what());
    }
    shared->running.store(false, std::memory_order_release);
    shared->driver.waiters.close();
    finished.set_value();
  });
  return std::nullopt;
}

std::optional<NodeError> ReticulumNode::attach_interface(NodeInterface desc, InterfaceId* id) {
  if (!running()) return NodeError::not_running();
  const InterfaceId assigned = shared_->next_interface_id.fetch_add(1);
  if (!shared_->new_connections.offer({assigned, std::move(desc)})) {
    return NodeError::config("new-connection queue is full");
  }
  if (id) *id = assigned;
  return std::nullopt;
}

bool ReticulumNode::interface_gone(InterfaceId id) { return shared_->gone.offer(id); }
bool ReticulumNode::interface_reconnected(InterfaceId id) { return shared_->reconnected.offer(id); }
bool ReticulumNode::shared_instance_lost(InterfaceId id) {
  return shared_->shared_instance_lost.offer(id);
}
bool ReticulumNode::request_tunnel_synthesis(InterfaceId id) {
  return shared_->tunnel_requests.offer(id);
}
bool ReticulumNode::peer_changed(InterfaceId id, bool lost, const Hash16& peer) {
  return shared_->peer_changes.offer({id, lost, peer});
}

std::optional<NodeError> ReticulumNode::close_link(const LinkId& link_id) {
  return with_core([&](StdNodeCore& core) { bravindle::close_link(core, link_id); });
}

const std::optional<NodeIdentity>& ReticulumNode::network_identity() const {
  return shared_->network_identity;
}

CompletionMirror& ReticulumNode::completions() { return shared_->completions; }

std::vector<InterfaceTraffic> ReticulumNode::interface_traffic() const {
  std::vector<InterfaceTraffic> out;
  std::lock_guard lock(shared_->traffic->mutex);
  for (const auto& [id, entry] : shared_->traffic->entries) {
    std::lock_guard entry_lock(entry->mutex);
    InterfaceTraffic t;
    t.id = id;
    if (entry->status) {
      t.rx_bytes = entry->status->rx_bytes.load(std::memory_order_relaxed);
      t.tx_bytes = entry->status->tx_bytes.load(std::memory_order_relaxed);
    }
    t.rx_bps = entry->rx_bps;
    t.tx_bps = entry->tx_bps;
    out.push_back(t);
  }
  return out;
}

DriverGauges ReticulumNode::gauges() const {
  const auto& c = shared_->driver_counters;
  return {c.shed_total.load(), c.retry_drops_total.load(), c.retry_queued_total.load()};
}

void ReticulumNode::stop() {
  std::lock_guard state(shared_->state_mutex);
  shared_->stop.store(true, std::memory_order_release);
  shared_->driver.outputs.close();
  if (!shared_->thread.joinable()) return;
  shared_->wakeup->notify();
  if (shared_->done.wait_for(kShutdownBound) == std::future_status::ready) {
    shared_->thread.join();
  } else {
    log::warn(kTarget, "event loop did not stop within 400 ms; leaving it to finish");
    shared_->thread.detach();
  }
}

std::optional<NodeError> ReticulumNode::with_core(const std::function<void(StdNodeCore&)>& fn) {
  if (!running()) return NodeError::not_running();
  NodeOutput out;
  {
    auto lock = lock_recovering(shared_->driver.core_mutex);
    fn(shared_->driver.core);
    out = on_packet_received(shared_->driver.core);
  }
  return hand_over(std::move(out));
}

std::optional<NodeError> ReticulumNode::hand_over(NodeOutput out) {
  if (out.actions.empty() && out.events.empty()) return std::nullopt;
  for (;;) {
    switch (shared_->driver.outputs.try_push(out)) {
      case OutputQueue::Push::Sent:
        return std::nullopt;
      case OutputQueue::Push::Closed:
        return NodeError::not_running();
      case OutputQueue::Push::Full:
        break;
    }
    shared_->driver.timers.wait_for_room(shared_->driver.outputs, std::chrono::milliseconds(5));
  }
}

std::optional<NodeError> ReticulumNode::register_destination(Destination destination) {
  auto lock = lock_recovering(shared_->driver.core_mutex);
  bravindle::register_destination(shared_->driver.core, std::move(destination));
  return std::nullopt;
}

void ReticulumNode::deregister_destination(const DestinationHash& destination) {
  auto lock = lock_recovering(shared_->driver.core_mutex);
  StdNodeCore& core = shared_->driver.core;
  core.transport.local_destinations.erase(destination.bytes);
  core.destinations.erase(destination);
}

std::uint64_t ReticulumNode::now_ms() const {
  auto lock = lock_recovering(shared_->driver.core_mutex);
  return shared_->driver.core.now_ms();
}

bool ReticulumNode::has_routable_path(const DestinationHash& destination) const {
  auto lock = lock_recovering(shared_->driver.core_mutex);
  return shared_->driver.core.transport.path_table.contains(destination);
}

std::optional<std::size_t> ReticulumNode::link_mdu(const LinkId& link_id) const {
  auto lock = lock_recovering(shared_->driver.core_mutex);
  const auto& links = shared_->driver.core.links;
  const auto it = links.find(link_id);
  if (it == links.end()) return std::nullopt;
  return bravindle::link_mdu(it->second.mtu);
}

std::optional<NodeError> ReticulumNode::announce(const DestinationHash& destination,
                                                 std::span<const std::uint8_t> app_data) {
  if (!running()) return NodeError::not_running();
  std::optional<std::span<const std::uint8_t>> data;
  if (!app_data.empty()) data = app_data;
  auto out = [&] {
    auto lock = lock_recovering(shared_->driver.core_mutex);
    return announce_destination(shared_->driver.core, destination, data);
  }();
  if (!out) return NodeError::from(out.error());
  return hand_over(std::move(out).value());
}

}  // namespace bravindle::driver
