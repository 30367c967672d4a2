// The node's event loop: the one place that feeds the core its frames, interface notices and
// ticks, and that carries the core's output out through dispatch. Runs on the node's own thread;
// it owns the registry, the retry queues and its timers without locks and takes the core lock
// only for one short section per input, never across a wait, never together with another lock.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "bravindle/core/announce.hpp"
#include "bravindle/driver/registration.hpp"
#include "bravindle/std/udp.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "maintenance.hpp"
#include "node_shared.hpp"

namespace bravindle::driver {
namespace {

namespace log = fenra::base::log;
using detail::RegisteredInterface;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "bravindle_std::driver";
constexpr std::string_view kCoreNode = "bravindle_core::node";
constexpr std::uint64_t kTickMaxMs = 1000;
constexpr auto kShutdownFlushBound = milliseconds(250);
constexpr auto kShutdownGrace = milliseconds(25);
constexpr int kBranches = 11;
constexpr std::string_view kDiscoveryTarget = "bravindle_std::discovery";
constexpr std::string_view kAutoconnectTarget = "bravindle_std::autoconnect";
// Frames taken from one interface per turn of the loop (an interface's batch of datagrams).
constexpr std::size_t kInboundBatch = 64;
// The least time frames taken in are held back once some had to wait for their interface: the
// interface's task meanwhile sends what it holds.
constexpr auto kIntakeHold = std::chrono::microseconds(500);

double wall_secs_f() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0.0 : static_cast<double>(ns) / 1e9;
}

class EventLoop {
 public:
  EventLoop(std::shared_ptr<NodeShared> shared,
            std::vector<std::unique_ptr<RegisteredInterface>> registry,
            std::optional<detail::EventSink> sink)
      : shared_(std::move(shared)),
        driver_(shared_->driver),
        registry_(std::move(registry)),
        sink_(std::move(sink)),
        dispatcher_(driver_, pointers(), sink_ ? &*sink_ : nullptr, shared_->driver_counters,
                    &shared_->completions) {
    dispatcher_.assemble_segments(shared_->max_assembled_resource_size);
    if (shared_->remote_status) {
      const auto* context = shared_->interface_context;
      remote_status_.emplace(RemoteStatusContext{
          ClockOrigin{driver_.core.transport.clock.start}, shared_->traffic,
          context ? context->core : nullptr,
          shared_->autointerfaces
              ? std::shared_ptr<interfaces::AutoInterfaceRegistry>(shared_, shared_->autointerfaces)
              : nullptr});
      dispatcher_.set_remote_status(&*remote_status_);
    }
    // Start hands the node's processor to the loop; it lives here until a hook panics.
    if (shared_->core_processor) {
      processor_.emplace();
      processor_->processor = std::move(shared_->core_processor);
      dispatcher_.set_processor(&*processor_);
    }
  }
  ~EventLoop() {
    if (watchdog_stop_) watchdog_stop_->store(true, std::memory_order_relaxed);
  }

  void run() {
    const auto start = Clock::now();
    tick_at_ = start;
    flush_at_ = start + std::chrono::seconds(shared_->flush_interval_secs);
    announcer_ = std::move(shared_->announcer);
    shared_->announcer.reset();
    if (announcer_) advert_at_ = start + std::chrono::seconds(announcer_->tick_interval);
    bootstrap_ = std::move(shared_->bootstrap_only);
    shared_->bootstrap_only.clear();
    autoconnect_.limit = shared_->autoconnect_limit;
    if (shared_->discover_interfaces && autoconnect_.limit != 0)
      discovery_at_ = start + std::chrono::seconds(1);
    refresh_ifac();
    // The watchdog holds the core only weakly: the aliasing pointer shares the node's lifetime.
    watchdog_stop_ = detail::start_stall_watchdog(std::shared_ptr<NodeDriver>(shared_, &driver_));
    std::minstd_rand pick(std::random_device{}());
    while (!shared_->stop.load(std::memory_order_acquire)) {
      // Sources are polled from a random starting branch so none can starve the others.
      const int first = static_cast<int>(pick() % kBranches);
      bool handled = false;
      for (int k = 0; k < kBranches && !handled; ++k)
        handled = poll_branch((first + k) % kBranches);
      flush_ports();
      if (!handled) wait();
    }
    shutdown();
  }

 private:
  std::vector<RegisteredInterface*> pointers() const {
    std::vector<RegisteredInterface*> out;
    for (const auto& r : registry_) out.push_back(r.get());
    return out;
  }
  void registry_changed() {
    dispatcher_.set_registry(pointers());
    if (!registry_.empty())
      cursor_ %= registry_.size();
    else
      cursor_ = 0;
  }

  RegisteredInterface* find(InterfaceId id) {
    for (auto& r : registry_) {
      if (r->interface_id() == id) return r.get();
    }
    return nullptr;
  }
  std::string name_of(InterfaceId id) {
    const RegisteredInterface* r = find(id);
    return r ? r->name() : "unknown";
  }

  void refresh_ifac() {
    std::map<InterfaceId, IfacConfig> snapshot;
    {
      auto lock = lock_recovering(driver_.core_mutex);
      snapshot = driver_.core.transport.interface_ifac;
    }
    ifac_ = snapshot;
    dispatcher_.set_ifac(std::move(snapshot));
  }

  // What the loop queued on the sockets it serves leaves in one batch each.
  void flush_ports() {
    for (auto& r : registry_) {
      if (r->desc().port) r->desc().port->flush();
    }
  }

  // Dispatches one output and pulls the tick in by dispatch's wake-up delay.
  void carry(NodeOutput out) {
    if (out.actions.empty() && out.events.empty()) return;
    if (shared_->discover_interfaces) {
      const Identity* network =
          shared_->network_identity ? &shared_->network_identity->identity() : nullptr;
      for (const auto& event : out.events) {
        if (const auto* a = std::get_if<node_event::AnnounceReceived>(&event)) {
          handle_discovery_announce(driver_, shared_->storage_dir, a->announce, network,
                                    a->interface_index, ifac_, hearing_ifac_,
                                    detail::driver_wall_secs(driver_.timers));
        }
      }
    }
    if (const auto delay = dispatcher_.dispatch(std::move(out))) pull_tick(*delay);
  }
  void pull_tick(std::uint64_t delay_ms) {
    const auto at = Clock::now() + milliseconds(delay_ms);
    if (at < tick_at_) tick_at_ = at;
  }

  bool poll_branch(int branch) {
    switch (branch) {
      case 0:
        return retry_release();
      case 1:
        return interface_traffic();
      case 2:
        return action_batch();
      case 3:
        return core_tick();
      case 4:
        return new_connection();
      case 5:
        return reconnection();
      case 6:
        return shared_instance_loss();
      case 7:
        return peer_change();
      case 8:
        return flush();
      case 9:
        return tunnel_synthesis();
      case 10:
        return discovery_timers();
    }
    return false;
  }

  // ---- branch 0: parked frames whose interface has room again
  bool retry_release() {
    if (!dispatcher_.has_parked() || Clock::now() < retry_at_) return false;
    dispatcher_.release_due_frames();
    retry_at_ = Clock::now() + milliseconds(10);
    intake_held_ = false;
    return true;
  }

  // ---- branch 1: a gone notice, or the next interface (from the cursor) with frames
  bool interface_traffic() {
    if (auto id = shared_->gone.take()) {
      interface_gone(*id);
      return true;
    }
    // While frames wait for a peer that is draining, no more are taken in until the waiting ones
    // were offered again: the datagrams stay with the kernel and the interface meanwhile, where
    // taking them would only park them too and trip that peer's circuit. Held for one retry at
    // most, so a peer that stops draining still meets its circuit.
    if (intake_held_ && dispatcher_.has_parked()) return false;
    intake_held_ = false;
    const std::size_t n = registry_.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t index = (cursor_ + k) % n;
      RegisteredInterface& r = *registry_[index];
      inbound_.clear();
      if (const auto& port = r.desc().port) {
        // A socket the loop serves: the datagrams waiting there are read here, in one call.
        const bool more = port->receive(inbound_, kInboundBatch);
        if (inbound_.empty() && !more) continue;
      } else {
        const auto poll = r.desc().incoming.try_recv_batch(inbound_, kInboundBatch);
        using Poll = interfaces::Receiver<interfaces::Frame>::Poll;
        if (poll == Poll::Empty) continue;
        if (poll == Poll::Closed) {
          cursor_ = (index + 1) % n;
          interface_gone(r.interface_id());
          return true;
        }
      }
      cursor_ = (index + 1) % n;
      if (inbound_.empty()) return true;
      inbound_frames(r);
      if (dispatcher_.backlogged()) {
        intake_held_ = true;
        retry_at_ = std::max(retry_at_, Clock::now() + kIntakeHold);
      }
      return true;
    }
    return false;
  }

  // The frames an interface holds go through the core under one lock, and what they produce is
  // dispatched together: one lock round trip and one hand-over to each outgoing interface per
  // batch rather than per frame. Each frame is still handled whole, in arrival order, before the
  // next; the core charges the host's event headroom frame by frame as it queues data.
  void inbound_frames(RegisteredInterface& r) {
    const bool debug = log::enabled(log::Level::kDebug);
    std::uint64_t bytes = 0;
    for (const auto& frame : inbound_) {
      bytes += frame.size();
      if (debug) {
        log::debug(kTarget, "driver: received " + std::to_string(frame.size()) +
                                " bytes from iface " + std::to_string(r.interface_id()) + " (" +
                                r.name() + ")");
      }
    }
    if (r.desc().status) r.desc().status->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    NodeOutput out;
    std::uint64_t now_ms = 0;
    {
      auto lock = lock_recovering(driver_.core_mutex);
      StdNodeCore& core = driver_.core;
      if (sink_)
        core.host_sink_budget = sink_->data_headroom();
      else
        core.host_sink_budget.reset();
      for (const auto& frame : inbound_) {
        NodeOutput one = receive_frame(core, r.interface_id(), frame);
        if (out.actions.empty()) {
          out.actions = std::move(one.actions);
        } else {
          out.actions.insert(out.actions.end(), std::make_move_iterator(one.actions.begin()),
                             std::make_move_iterator(one.actions.end()));
        }
        if (out.events.empty()) {
          out.events = std::move(one.events);
        } else {
          out.events.insert(out.events.end(), std::make_move_iterator(one.events.begin()),
                            std::make_move_iterator(one.events.end()));
        }
        out.next_deadline_ms = one.next_deadline_ms;
      }
      now_ms = core.now_ms();
    }
    if (out.next_deadline_ms)
      pull_tick(*out.next_deadline_ms > now_ms ? *out.next_deadline_ms - now_ms : 0);
    carry(std::move(out));
  }

  void interface_gone(InterfaceId id) {
    log::warn(kTarget, "Interface " + std::to_string(id) + " (" + name_of(id) + ") disconnected");
    detail::forget_auto_connected(autoconnect_, id);
    remove_interface(id);
  }

  // Everything the loop and the core hold of an interface, as for one that went away.
  void remove_interface(InterfaceId id) {
    peers_.erase(id);
    auto_handles_.erase(id);
    NodeOutput out;
    {
      auto lock = lock_recovering(driver_.core_mutex);
      StdNodeCore& core = driver_.core;
      core.transport.offline_interfaces.insert(id);
      core.transport.interface_peers.erase(id);
      out = interface_down(core, id);
    }
    carry(std::move(out));
    if (const std::size_t purged = dispatcher_.purge(id); purged > 0) {
      log::warn(kTarget, "Interface " + std::to_string(id) + " destroyed " +
                             std::to_string(purged) +
                             " queued frame(s) on disconnect — the sender MUST re-send on a fresh "
                             "link (#25)");
      NodeOutput dropped;
      dropped.events.push_back(
          node_event::FramesDropped{purged, id, node_event::FrameDropReason::RetryQueuePurged});
      carry(std::move(dropped));
    }
    const auto before = registry_.size();
    std::erase_if(registry_, [&](const auto& r) { return r->interface_id() == id; });
    if (registry_.size() == before) pending_disconnect_.insert(id);
    registry_changed();
  }

  // ---- branch 2: outputs of host operations, in arrival order
  bool action_batch() {
    auto out = driver_.outputs.try_pop();
    if (!out) return false;
    carry(std::move(*out));
    return true;
  }

  // ---- branch 3: the core tick, with the once-a-minute expiries
  bool core_tick() {
    if (Clock::now() < tick_at_) return false;
    NodeOutput out;
    std::uint64_t now_ms = 0;
    std::optional<std::uint64_t> due;
    {
      auto lock = lock_recovering(driver_.core_mutex);
      StdNodeCore& core = driver_.core;
      transport_tick(out, core);
      now_ms = core.now_ms();
      detail::expire_blackholes(core.transport, last_blackhole_expiry_, now_ms, wall_secs_f());
      detail::cull_tunnels(core.transport, last_tunnel_cull_, now_ms);
      if (processor_) {
        NodeOutput hooked = detail::tick_core_processor(*processor_, core, now_ms);
        for (auto& a : hooked.actions) out.actions.push_back(std::move(a));
        for (auto& e : hooked.events) out.events.push_back(std::move(e));
        if (hooked.next_deadline_ms &&
            (!out.next_deadline_ms || *hooked.next_deadline_ms < *out.next_deadline_ms))
          out.next_deadline_ms = hooked.next_deadline_ms;
      }
      due = next_deadline(core);
      if (out.next_deadline_ms && (!due || *out.next_deadline_ms < *due))
        due = out.next_deadline_ms;
    }
    tick_at_ = Clock::now() + milliseconds(detail::tick_delay_ms(due, now_ms));
    refresh_ifac();
    carry(std::move(out));
    return true;
  }

  // ---- branch 4: an interface that arrived after start
  bool new_connection() {
    auto arrived = shared_->new_connections.take();
    if (!arrived) return false;
    auto& [id, desc] = *arrived;
    if (pending_disconnect_.erase(id) > 0) return true;  // gone before it got here
    log::info(kTarget, "New connection: " + desc.name + " (" + std::to_string(id) + ")");
    NodeOutput out;
    {
      auto lock = lock_recovering(driver_.core_mutex);
      StdNodeCore& core = driver_.core;
      register_in_core(core.transport, id, desc);
      register_section(core, id, desc);
      if (auto code = pending_ifac_.extract(id))
        core.transport.interface_ifac.insert_or_assign(id, std::move(code.mapped()));
      out = reannounce_on_interface(core, id);
    }
    shared_->traffic->add(id, desc.status);
    registry_.push_back(std::make_unique<RegisteredInterface>(id, std::move(desc)));
    registry_changed();
    refresh_ifac();
    carry(std::move(out));
    return true;
  }

  // The next id an interface's own notice channel holds, if the node made that channel.
  static std::optional<InterfaceId> take_notice(
      std::optional<interfaces::Receiver<InterfaceId>>& channel) {
    std::optional<InterfaceId> id;
    if (channel) (void)channel->try_recv(id);
    return id;
  }

  // ---- branch 5: an interface that connected again

  bool reconnection() {
    auto id = shared_->reconnected.take();
    if (!id) id = take_notice(shared_->reconnect_rx);
    if (!id) return false;
    log::info(kTarget,
              "Interface " + std::to_string(*id) + " reconnected, re-announcing destinations");
    NodeOutput out;
    {
      auto lock = lock_recovering(driver_.core_mutex);
      driver_.core.transport.offline_interfaces.erase(*id);
      out = reannounce_on_interface(driver_.core, *id);
    }
    carry(std::move(out));
    return true;
  }

  // ---- branch 6: the shared instance behind an interface went away
  bool shared_instance_loss() {
    auto id = shared_->shared_instance_lost.take();
    if (!id) id = take_notice(shared_->shared_instance_loss_rx);
    if (!id) return false;
    log::warn(kTarget, "Shared instance on interface " + std::to_string(*id) + " (" + name_of(*id) +
                           ") disappeared, dropping its paths");
    NodeOutput out;
    {
      auto lock = lock_recovering(driver_.core_mutex);
      StdNodeCore& core = driver_.core;
      const auto removed = remove_paths_via_interface(core.transport, *id);
      log::debug(kCoreNode,
                 "Shared instance on " + interface_label(core.transport.interface_names, *id) +
                     " disappeared, dropped " + std::to_string(removed.size()) + " path(s)");
      out = on_packet_received(core);
      for (const auto& d : removed) out.events.push_back(node_event::PathLost{d});
    }
    carry(std::move(out));
    return true;
  }

  // ---- branch 7: a peer came up or went away on an interface
  bool peer_change() {
    auto change = shared_->peer_changes.take();
    if (!change) return false;
    const InterfaceId id = change->interface;
    std::uint64_t& count = peers_[id];
    count = change->lost ? (count > 0 ? count - 1 : 0) : count + 1;
    const std::uint64_t now_count = count;
    if (now_count == 0) peers_.erase(id);
    NodeOutput out;
    {
      auto lock = lock_recovering(driver_.core_mutex);
      StdNodeCore& core = driver_.core;
      if (now_count == 0)
        core.transport.interface_peers.erase(id);
      else
        core.transport.interface_peers[id] = now_count;
      std::vector<DestinationHash> removed;
      if (change->lost) {
        core.transport.path_table.remove_if([&](const DestinationHash& d, const PathEntry& p) {
          const bool via =
              p.interface == id && (p.next_hop == change->peer || p.via_peer == change->peer);
          if (via) {
            log::debug("bravindle_core::transport",
                       "Path to <" + to_hex(d.bytes) + "> was removed since peer <" +
                           to_hex(change->peer) + "> on " +
                           interface_label(core.transport.interface_names, id) + " is gone");
            removed.push_back(d);
          }
          return via;
        });
        log::debug(kCoreNode, "Peer <" + to_hex(change->peer) + "> lost on " +
                                  interface_label(core.transport.interface_names, id) +
                                  ", removed " + std::to_string(removed.size()) + " paths");
      }
      if (!change->lost) {
        pull_peer_paths(core, id, change->peer);
        // The new peer hears this node's announces now rather than at the next periodic pass.
        out = announce_on_peer_up(core, peer_announces_, id, change->peer, core.now_ms(),
                                  announce_clock_trusted(core.transport));
      }
      // A withheld pass collects nothing: the path pulls still go out.
      if (out.actions.empty() && out.events.empty()) out = on_packet_received(core);
      for (const auto& d : removed) out.events.push_back(node_event::PathLost{d});
    }
    carry(std::move(out));
    return true;
  }

  // A peer that came up is asked for the paths of its pull names it has no live path for here.
  static void pull_peer_paths(StdNodeCore& core, InterfaceId id, const Hash16& peer) {
    TransportEngine& t = core.transport;
    const std::uint64_t now_ms = core.now_ms();
    for (const auto& name : t.peer_pull_names) {
      const auto name_digest = fenra::crypto::sha256(
          std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
      std::array<std::uint8_t, 26> material{};
      std::copy_n(name_digest.begin(), 10, material.begin());
      std::copy(peer.begin(), peer.end(), material.begin() + 10);
      DestinationHash d;
      const auto digest = fenra::crypto::sha256(material);
      std::copy_n(digest.begin(), 16, d.bytes.begin());
      const PathEntry* path = t.path_table.get(d);
      if (path && path->interface == id && now_ms < path->expires) continue;
      Hash16 tag{};
      core.random(tag);
      const auto label = interface_label(t.interface_names, id);
      if (auto asked = request_path(t, d, id, tag); asked) {
        log::debug(kCoreNode, "Peer <" + to_hex(peer) + "> up on " + label +
                                  ", pulling path for <" + to_hex(d.bytes) + ">");
      } else {
        log::debug(kCoreNode, "Failed to build peer-up pull for <" + to_hex(d.bytes) +
                                  ">: " + asked.error().display());
      }
    }
  }

  // ---- branch 9: prove this node's side of an interface so the peer can keep a tunnel
  bool tunnel_synthesis() {
    auto id = shared_->tunnel_requests.take();
    if (!id) id = take_notice(shared_->tunnel_request_rx);
    if (!id) return false;
    NodeOutput out;
    {
      auto lock = lock_recovering(driver_.core_mutex);
      StdNodeCore& core = driver_.core;
      TransportEngine& t = core.transport;
      std::array<std::uint8_t, 16> random{};
      core.random(random);
      const auto hash = t.interface_hashes.find(*id);
      if (hash != t.interface_hashes.end() && shared_->transport_identity) {
        const Identity& me = shared_->transport_identity->identity();
        Packet packet;
        packet.payload =
            PacketPayload::owned(build_tunnel_synthesize_data(me, hash->second, random));
        packet.destination_hash = t.tunnel_synthesize_destination;
        packet.destination_type = DestinationType::Plain;
        packet.packet_type = PacketType::Data;
        std::vector<std::uint8_t> buffer(500);
        if (auto n = pack_packet(packet, buffer); !n) {
          log::warn(kCoreNode, "Failed to send tunnel synthesize on interface " +
                                   std::to_string(*id) + ": " + n.error().display());
        } else {
          buffer.resize(n.value());
          send_on_interface(t, *id, std::move(buffer), std::nullopt, std::nullopt);
          const auto key = me.public_key();
          std::vector<std::uint8_t> material(key.begin(), key.end());
          material.insert(material.end(), hash->second.begin(), hash->second.end());
          const Hash32 tunnel = fenra::crypto::sha256(material);
          t.synthesized_tunnels.insert_or_assign(*id, tunnel);
          log::debug("bravindle_core::transport", "",
                     {{"event", "TUNNEL_SYNTHESIZE_SENT"},
                      {"tunnel", to_hex(tunnel)},
                      {"iface", interface_label(t.interface_names, *id)}});
        }
      }
      out = on_packet_received(core);
    }
    carry(std::move(out));
    return true;
  }

  // ---- branch 8: the storage flush timer and the completion of a flush in flight
  bool flush() {
    if (flushing_ && flushing_->wait_for(milliseconds(0)) == std::future_status::ready) {
      finish_flush();
      return true;
    }
    if (Clock::now() < flush_at_) return false;
    if (!flushing_)
      flushing_ =
          detail::start_storage_flush(driver_, shared_->storage_dir, shared_->known_destinations);
    flush_at_ = Clock::now() + std::chrono::seconds(shared_->flush_interval_secs);
    return true;
  }
  void finish_flush() {
    detail::complete_storage_flush(driver_, *flushing_);
    flushing_.reset();
  }

  // ---- branch 10: the node's own advertisement and the auto-connect job
  bool discovery_timers() {
    const auto now = Clock::now();
    if (advert_at_ && now >= *advert_at_) {
      advert_at_ = now + std::chrono::seconds(announcer_->tick_interval);
      carry(discovery_tick(*announcer_, driver_, now));
      return true;
    }
    if (discovery_at_ && now >= *discovery_at_) {
      auto_connect();
      discovery_at_ = Clock::now() + std::chrono::seconds(1);
      return true;
    }
    return false;
  }

  // The loop's side of auto-connect: the interfaces' online flags, the clients it opens and the
  // bootstrap-only sections it builds again.
  class Host : public detail::AutoConnectHost {
   public:
    explicit Host(EventLoop& loop) : loop_(loop) {}
    bool interface_up(InterfaceId id) override {
      RegisteredInterface* r = loop_.find(id);
      return r && r->desc().status && r->desc().status->online.load(std::memory_order_acquire);
    }
    std::optional<InterfaceId> open_client(const detail::AutoConnectRequest& request) override {
      return loop_.open_client(request);
    }
    void reattach_bootstrap_only(std::vector<detail::BootstrapOnlySection>& sections) override {
      loop_.reattach_bootstrap_only(sections);
    }

   private:
    EventLoop& loop_;
  };

  void auto_connect() {
    const double now = detail::driver_wall_secs(driver_.timers);
    const auto records = discovered_interfaces(shared_->storage_dir, now);
    bool runs_ifac = false;
    for (const auto& [id, code] : ifac_) runs_ifac |= !autoconnect_.auto_connected.count(id);
    {
      auto lock = lock_recovering(driver_.core_mutex);
      transport_ = driver_.core.transport.settings.enable_transport;
    }
    Host host(*this);
    const auto teardown = detail::auto_connect_job(autoconnect_, records, now, runs_ifac,
                                                   hearing_ifac_, bootstrap_, host);
    for (const auto& t : teardown) {
      log::info(kDiscoveryTarget, fmt::format("discovery: tearing down {} interface {} ({})",
                                              t.label, t.id, name_of(t.id)));
      remove_interface(t.id);
    }
  }

  std::optional<InterfaceId> open_client(const detail::AutoConnectRequest& request) {
    interfaces::InterfaceBuildContext* context = shared_->interface_context;
    if (context == nullptr || context->runtime == nullptr) return std::nullopt;
    const auto resolved = interfaces::system_resolve(request.host, request.port);
    const auto* addresses = std::get_if<std::vector<interfaces::SocketAddress>>(&resolved);
    if (addresses == nullptr || addresses->empty()) return std::nullopt;
    const InterfaceId id = shared_->next_interface_id.fetch_add(1);
    interfaces::TcpClientInputs inputs;
    inputs.id = id;
    inputs.name = request.name;
    inputs.address = addresses->front().ip;
    inputs.port = addresses->front().port;
    interfaces::InterfaceHandle handle = interfaces::spawn_tcp_client_interface(inputs, *context);
    interfaces::InterfaceConfig section;
    section.name = request.name;
    section.type = "TCPClientInterface";
    section.target_host = request.host;
    section.target_port = request.port;
    if (transport_) section.mode = "gateway";
    NodeInterface desc = node_interface(handle, section);
    if (request.ifac) {
      pending_ifac_.insert_or_assign(id, *request.ifac);
      log::info(kAutoconnectTarget, fmt::format("discovery: auto-connect \"{}\" carries IFAC ({})",
                                                request.name, request.ifac_source));
    }
    if (!shared_->new_connections.offer({id, std::move(desc)})) {
      pending_ifac_.erase(id);
      return std::nullopt;
    }
    auto_handles_.insert_or_assign(id, std::move(handle));
    return id;
  }

  void reattach_bootstrap_only(std::vector<detail::BootstrapOnlySection>& sections) {
    interfaces::InterfaceBuildContext* context = shared_->interface_context;
    for (auto& b : sections) {
      if (!b.attached.empty()) continue;
      if (context == nullptr || shared_->autointerfaces == nullptr) continue;
      std::vector<interfaces::InterfaceHandle> built;
      try {
        built = interfaces::build_interface(shared_->next_interface_id.fetch_add(1), b.section,
                                            *context, *shared_->autointerfaces);
      } catch (const interfaces::NodeStartError& e) {
        log::warn(kTarget, "could not re-attach bootstrap-only interface '" + b.name +
                               "': " + e.what());
        continue;
      }
      for (auto& handle : built) {
        const InterfaceId id = handle.id;
        if (!shared_->new_connections.offer({id, node_interface(handle, b.section)})) {
          log::warn(kTarget, "could not re-attach bootstrap-only interface '" + b.name +
                                 "': the event loop is not accepting interfaces");
          continue;
        }
        auto_handles_.insert_or_assign(id, std::move(handle));
        b.attached.push_back(id);
      }
      if (!b.attached.empty()) {
        log::info(kDiscoveryTarget, "discovery: no auto-discovered interface is connected, "
                                    "re-establishing bootstrap-only interface '" +
                                        b.name + "'");
      }
    }
  }

  // Waits until a source may be ready: a datagram on a socket the loop serves, a frame or
  // closure on an inbound channel, a notice, a host output, a stop or the earliest timer.
  void wait() {
    auto until = tick_at_;
    if (flush_at_ < until) until = flush_at_;
    if (dispatcher_.has_parked() && retry_at_ < until) until = retry_at_;
    if (flushing_) until = std::min(until, Clock::now() + milliseconds(5));
    if (advert_at_) until = std::min(until, *advert_at_);
    if (discovery_at_) until = std::min(until, *discovery_at_);
    const bool held = intake_held_ && dispatcher_.has_parked();
    auto wakeup = shared_->wakeup;
    polled_.clear();
    polled_.push_back({wakeup->fd(), POLLIN, 0});
    for (auto& r : registry_) {
      const auto& port = r->desc().port;
      if (!port || held) continue;
      if (const auto rest = port->resting_until())
        until = std::min(until, *rest);
      else
        polled_.push_back({port->fd(), POLLIN, 0});
    }
    const auto now = Clock::now();
    if (until <= now) return;
    std::vector<std::pair<RegisteredInterface*, std::uint64_t>> armed;
    bool ready = false;
    // Held intake waits for the retry alone: the frames its interfaces receive meanwhile stay.
    for (auto& r : registry_) {
      if (held) break;
      if (!r->desc().incoming) continue;
      auto id = r->desc().incoming.add_waiter([](bool item, bool closed) { return item || closed; },
                                              [wakeup] { wakeup->notify(); });
      if (id)
        armed.emplace_back(r.get(), *id);
      else
        ready = true;
    }
    // A notice channel whose senders are all gone stays closed: only an id wakes the loop.
    std::vector<std::pair<interfaces::Receiver<InterfaceId>*, std::uint64_t>> notices;
    for (auto* channel :
         {&shared_->reconnect_rx, &shared_->shared_instance_loss_rx, &shared_->tunnel_request_rx}) {
      if (!*channel) continue;
      auto id = (*channel)->add_waiter([](bool item, bool) { return item; },
                                       [wakeup] { wakeup->notify(); });
      if (id)
        notices.emplace_back(&**channel, *id);
      else
        ready = true;
    }
    if (!ready && driver_.outputs.size() == 0) {
      const auto timeout = std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1);
      (void)::poll(polled_.data(), static_cast<nfds_t>(polled_.size()),
                   static_cast<int>(std::min<milliseconds::rep>(timeout.count(), INT32_MAX)));
      wakeup->clear();
    }
    for (auto& [r, id] : armed) r->desc().incoming.remove_waiter(id);
    for (auto& [channel, id] : notices) channel->remove_waiter(id);
  }

  void shutdown() {
    log::info(kTarget, "Node shutdown requested");
    while (auto out = driver_.outputs.try_pop()) carry(std::move(*out));
    flush_ports();
    auto queued = [&] {
      std::size_t n = 0;
      for (auto& r : registry_)
        if (r->desc().outbound_queued) n += r->desc().outbound_queued();
      return n;
    };
    if (queued() > 0) {
      const auto bound = Clock::now() + kShutdownFlushBound;
      for (;;) {
        const std::size_t left = queued();
        if (left == 0) {
          std::this_thread::sleep_for(kShutdownGrace);
          break;
        }
        if (Clock::now() >= bound) {
          log::warn(kTarget, "shutdown flush bound (250 ms) reached with " + std::to_string(left) +
                                 " packet(s) still queued");
          break;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    if (flushing_) {
      flushing_->wait();
      finish_flush();
    }
    // The tables go to storage once more on the way out, so a restart finds them.
    if (auto last = detail::start_storage_flush(driver_, shared_->storage_dir,
                                                shared_->known_destinations))
      detail::complete_storage_flush(driver_, *last);
    shared_->completions.close();
    driver_.waiters.close();
  }

  std::shared_ptr<NodeShared> shared_;
  NodeDriver& driver_;
  std::vector<std::unique_ptr<RegisteredInterface>> registry_;
  std::optional<detail::EventSink> sink_;
  detail::Dispatcher dispatcher_;
  std::size_t cursor_ = 0;
  std::vector<interfaces::Frame> inbound_;
  // The wake-up's descriptor, then the sockets the loop serves, for one wait.
  std::vector<pollfd> polled_;
  bool intake_held_ = false;
  Clock::time_point tick_at_;
  Clock::time_point flush_at_;
  Clock::time_point retry_at_;
  std::optional<std::future<detail::FlushResult>> flushing_;
  std::set<InterfaceId> pending_disconnect_;
  std::map<InterfaceId, std::uint64_t> peers_;
  PeerAnnounceLimiter peer_announces_;
  std::optional<std::uint64_t> last_blackhole_expiry_;
  std::optional<std::uint64_t> last_tunnel_cull_;
  // Interface discovery: the node's own advertisements, what it keeps of hearings, and
  // auto-connect with the handles of the interfaces it opened.
  std::map<InterfaceId, IfacConfig> ifac_;
  std::optional<DiscoveryAnnouncer> announcer_;
  std::optional<Clock::time_point> advert_at_;
  std::optional<Clock::time_point> discovery_at_;
  HearingIfacTable hearing_ifac_;
  detail::AutoConnectState autoconnect_;
  std::vector<detail::BootstrapOnlySection> bootstrap_;
  std::map<InterfaceId, IfacConfig> pending_ifac_;
  std::map<InterfaceId, interfaces::InterfaceHandle> auto_handles_;
  bool transport_ = false;
  std::optional<detail::ProcessorRegistry> processor_;
  std::optional<RemoteStatusContext> remote_status_;
  std::shared_ptr<std::atomic<bool>> watchdog_stop_;
};

}  // namespace

double detail::driver_wall_secs(const DriverTimers& timers) {
  using namespace std::chrono;
  const auto offset = timers.now() - steady_clock::now();
  const auto ns =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch() + offset).count();
  return ns < 0 ? 0.0 : static_cast<double>(ns) / 1e9;
}

std::uint64_t detail::tick_delay_ms(std::optional<std::uint64_t> deadline, std::uint64_t now_ms) {
  if (!deadline) return kTickMaxMs;
  if (*deadline <= now_ms) return 1;
  return std::min(*deadline - now_ms, kTickMaxMs);
}

void register_in_core(TransportEngine& engine, InterfaceId id, const NodeInterface& desc) {
  engine.interface_names.insert_or_assign(id, desc.name);
  if (desc.hardware_mtu) engine.interface_hw_mtu.insert_or_assign(id, *desc.hardware_mtu);
  if (desc.no_transit) engine.interface_transit.insert_or_assign(id, false);
  if (desc.local_client) engine.local_client_interfaces.insert(id);
  if (desc.shared_instance_uplink) engine.shared_instance_interface = id;
  if (desc.radio) {
    const interfaces::TxJitterWindow& jitter = desc.radio->jitter;
    engine.interface_radio_timing.insert_or_assign(
        id, RadioTimingRecord{jitter.tx_jitter_max, jitter.tx_acquisition_max,
                              jitter.tx_acquisition_frame_slots, desc.radio->link_speed});
  }
  engine.offline_interfaces.erase(id);
}

void register_section(StdNodeCore& core, InterfaceId id, const NodeInterface& desc) {
  if (desc.section && desc.section->enabled) register_interface(core, id, *desc.section);
}

void run_event_loop(std::shared_ptr<NodeShared> shared,
                    std::vector<std::unique_ptr<RegisteredInterface>> registry,
                    std::optional<detail::EventSink> sink) {
  EventLoop loop(std::move(shared), std::move(registry), std::move(sink));
  loop.run();
}

}  // namespace bravindle::driver
