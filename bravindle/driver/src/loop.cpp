// The node's event loop: the one place that feeds the core its frames, interface notices and
// ticks, and that carries the core's output out through dispatch. Runs on the node's own thread;
// it owns the registry, the retry queues and its timers without locks and takes the core lock
// only for one short section per input, never across a wait, never together with another lock.

#include <algorithm>
#include <chrono>
#include <random>

#include "bravindle/core/announce.hpp"
#include "bravindle/driver/registration.hpp"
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
constexpr int kBranches = 10;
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
                    &shared_->completions) {}

  void run() {
    const auto start = Clock::now();
    tick_at_ = start;
    flush_at_ = start + std::chrono::seconds(shared_->flush_interval_secs);
    refresh_ifac();
    std::minstd_rand pick(std::random_device{}());
    while (!shared_->stop.load(std::memory_order_acquire)) {
      // Sources are polled from a random starting branch so none can starve the others.
      const int first = static_cast<int>(pick() % kBranches);
      bool handled = false;
      for (int k = 0; k < kBranches && !handled; ++k)
        handled = poll_branch((first + k) % kBranches);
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
    dispatcher_.set_ifac(std::move(snapshot));
  }

  // Dispatches one output and pulls the tick in by dispatch's wake-up delay.
  void carry(NodeOutput out) {
    if (out.actions.empty() && out.events.empty()) return;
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
      const auto poll = r.desc().incoming.try_recv_batch(inbound_, kInboundBatch);
      using Poll = interfaces::Receiver<interfaces::Frame>::Poll;
      if (poll == Poll::Empty) continue;
      cursor_ = (index + 1) % n;
      if (poll == Poll::Closed) {
        interface_gone(r.interface_id());
        return true;
      }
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
    peers_.erase(id);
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
      if (!change->lost) pull_peer_paths(core, id, change->peer);
      out = on_packet_received(core);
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

  // Waits until a source may be ready: a frame or closure on an inbound channel, a notice, a
  // host output, a stop or the earliest timer.
  void wait() {
    auto until = tick_at_;
    if (flush_at_ < until) until = flush_at_;
    if (dispatcher_.has_parked() && retry_at_ < until) until = retry_at_;
    if (flushing_) until = std::min(until, Clock::now() + milliseconds(5));
    const auto now = Clock::now();
    if (until <= now) return;
    auto wakeup = shared_->wakeup;
    std::vector<std::pair<RegisteredInterface*, std::uint64_t>> armed;
    bool ready = false;
    // Held intake waits for the retry alone: the frames its interfaces receive meanwhile stay.
    for (auto& r : registry_) {
      if (intake_held_ && dispatcher_.has_parked()) break;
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
      wakeup->wait_for(std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1));
    }
    for (auto& [r, id] : armed) r->desc().incoming.remove_waiter(id);
    for (auto& [channel, id] : notices) channel->remove_waiter(id);
  }

  void shutdown() {
    log::info(kTarget, "Node shutdown requested");
    while (auto out = driver_.outputs.try_pop()) carry(std::move(*out));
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
  bool intake_held_ = false;
  Clock::time_point tick_at_;
  Clock::time_point flush_at_;
  Clock::time_point retry_at_;
  std::optional<std::future<detail::FlushResult>> flushing_;
  std::set<InterfaceId> pending_disconnect_;
  std::map<InterfaceId, std::uint64_t> peers_;
  std::optional<std::uint64_t> last_blackhole_expiry_;
  std::optional<std::uint64_t> last_tunnel_cull_;
};

}  // namespace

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
