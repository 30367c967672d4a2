// Node construction, start, the event loop and its shutdown.

#include "bravindle/driver/node.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/storage.hpp"
#include "bravindle/core/transport_dispatch.hpp"
#include "event_sink.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::driver {

namespace log = fenra::base::log;

namespace {
constexpr std::string_view kTarget = "bravindle_std::driver";
constexpr std::string_view kBuilder = "bravindle_std::driver::builder";
constexpr std::string_view kStorage = "bravindle_std::storage";
constexpr auto kShutdownBound = std::chrono::milliseconds(400);
constexpr std::size_t kFramesPerTurn = 16;      // per interface, before the next one's turn
constexpr std::size_t kRetryQueueCap = 256;     // frames parked per interface
constexpr std::uint64_t kMaxSleepMs = 1000;     // the tick runs at least this often
constexpr std::uint64_t kRetryPollMs = 10;
constexpr std::size_t kOutputQueueCap = 64;

std::uint64_t wall_secs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// Wakes the loop from any thread: a channel that changed, a host output, a stop.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  void notify() {
    {
      std::lock_guard lock(mutex);
      signalled = true;
    }
    cv.notify_one();
  }
  void wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, d, [&] { return signalled; });
    signalled = false;
  }
};

// One registered interface as the loop keeps it; dispatch offers frames through it.
class LoopInterface : public DispatchInterface {
 public:
  LoopInterface(InterfaceId id, NodeInterface spec) : id_(id), spec_(std::move(spec)) {}
  InterfaceId interface_id() const override { return id_; }
  InterfaceSendResult send(std::span<const std::uint8_t> frame, bool flag) override {
    interfaces::OutgoingFrame out{{frame.begin(), frame.end()}, flag};
    switch (spec_.outgoing.try_send(out)) {
      case interfaces::SendStatus::Sent:
        return InterfaceSendResult::Ok;
      case interfaces::SendStatus::Full:
        return InterfaceSendResult::BufferFull;
      case interfaces::SendStatus::Closed:
        break;
    }
    return InterfaceSendResult::Disconnected;
  }
  InterfaceSendResult send_to_peer(std::span<const std::uint8_t> frame,
                                   const std::optional<Hash16>&, bool flag) override {
    return send(frame, flag);
  }
  // A point-to-point interface has no other peers to send to.
  InterfaceSendResult send_on_excluded(std::span<const std::uint8_t>, const Hash16&,
                                       bool) override {
    return InterfaceSendResult::Ok;
  }

  NodeInterface& spec() { return spec_; }
  std::deque<DispatchRetry> retries;
  bool gone = false;

 private:
  InterfaceId id_;
  NodeInterface spec_;
};

}  // namespace

struct NodeShared {
  explicit NodeShared(TransportSettings settings) : driver(std::move(settings), kOutputQueueCap) {}

  NodeDriver driver;
  std::filesystem::path storage_dir;
  Hash16 identity_hash{};
  std::vector<NodeInterface> interfaces;  // until start registers them
  std::uint64_t flush_interval_secs = 3600;
  std::optional<EventSender<NodeEvent>> control_tx;
  std::optional<EventSender<NodeEvent>> data_tx;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<NodeEvents> host_events;
  EventCounters counters;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();

  std::mutex state_mutex;  // guards started, thread, done
  bool started = false;
  std::thread thread;
  std::future<void> done;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
};

// ---------------------------------------------------------------------------------------------
// Storage

namespace {

void load_tables(StdNodeCore& core, const std::filesystem::path& dir) {
  auto known = load_known_destinations(dir / kKnownDestinationsFile);
  if (!known) {
    log::warn(kStorage, "Failed to load known_destinations: " + known.error().message);
  } else if (!known.value().empty()) {
    log::info(kStorage,
              "Loaded " + std::to_string(known.value().size()) + " known destinations from storage");
    for (const auto& [hash, entry] : known.value()) {
      auto identity = Identity::from_public_key(ByteView(entry.public_key));
      if (identity) core.known_identities.insert_or_assign(hash, std::move(identity).value());
    }
  }
  auto hashes = load_packet_hashlist(dir / kPacketHashlistFile);
  if (!hashes) {
    log::warn(kStorage, "Failed to load packet_hashlist: " + hashes.error().message);
  } else {
    std::size_t loaded = 0;  // duplicates collapse
    for (const auto& h : hashes.value()) loaded += core.transport.packet_cache.insert(h).second;
    if (loaded > 0) {
      log::info(kStorage, "Loaded " + std::to_string(loaded) + " packet hashes from storage");
    }
  }
}

// Takes what changed since the last flush under the core lock and writes it without the lock.
void flush_storage(NodeShared& shared) {
  std::optional<KnownDestinations> known;
  std::optional<std::vector<Hash32>> hashes;
  {
    std::lock_guard lock(shared.driver.core_mutex);
    StdNodeCore& core = shared.driver.core;
    if (core.known_identities_changed) {
      known.emplace();
      const double now = static_cast<double>(wall_secs());
      for (const auto& [hash, identity] : core.known_identities) {
        KnownDestination entry;
        entry.timestamp = now;
        entry.packet_hash.assign(32, 0);
        entry.public_key = identity.public_key();
        known->emplace(hash, std::move(entry));
      }
      core.known_identities_changed = false;
    }
    if (core.transport.packet_cache_dirty) {
      hashes.emplace(core.transport.packet_cache.begin(), core.transport.packet_cache.end());
      hashes->insert(hashes->end(), core.transport.packet_cache_prev.begin(),
                     core.transport.packet_cache_prev.end());
      core.transport.packet_cache_dirty = false;
    }
  }
  if (known || hashes) save_tables(shared.storage_dir, std::move(known), hashes);
}

// ---------------------------------------------------------------------------------------------
// The event loop

class EventLoop {
 public:
  EventLoop(NodeShared& shared, std::vector<std::unique_ptr<LoopInterface>> interfaces,
            std::optional<detail::EventSink> sink)
      : shared_(shared), interfaces_(std::move(interfaces)), sink_(std::move(sink)) {
    for (auto& i : interfaces_) handles_.push_back(i.get());
  }

  void run() {
    using namespace std::chrono;
    auto next_flush = steady_clock::now() + seconds(shared_.flush_interval_secs);
    std::uint64_t next_tick_ms = 0;
    while (!shared_.stop.load(std::memory_order_acquire)) {
      bool busy = false;
      while (auto out = shared_.driver.outputs.try_pop()) {
        carry(std::move(*out));
        busy = true;
      }
      busy |= take_frames();
      busy |= drain_retries();
      if (sink_ && sink_->pending() > 0) {
        const std::size_t before = sink_->pending();
        sink_->flush_pending();
        busy |= sink_->pending() < before;
      }

      const std::uint64_t now = shared_.driver.core.now_ms();
      if (now >= next_tick_ms) {
        NodeOutput out;
        std::optional<std::uint64_t> due;
        {
          std::lock_guard lock(shared_.driver.core_mutex);
          transport_tick(out, shared_.driver.core);
          due = next_deadline(shared_.driver.core);
          ifac_ = shared_.driver.core.transport.interface_ifac;
        }
        carry(std::move(out));
        next_tick_ms = std::min(due.value_or(now + kMaxSleepMs), now + kMaxSleepMs);
        if (next_tick_ms <= now) next_tick_ms = now + 1;
      }
      if (steady_clock::now() >= next_flush) {
        flush_storage(shared_);
        next_flush = steady_clock::now() + seconds(shared_.flush_interval_secs);
      }
      if (busy) continue;
      sleep_until(next_tick_ms);
    }
    flush_storage(shared_);
  }

 private:
  // Waits for a frame, a host output, a stop or the next tick, whichever comes first.
  void sleep_until(std::uint64_t tick_ms) {
    const std::uint64_t now = shared_.driver.core.now_ms();
    std::uint64_t wait_ms = tick_ms > now ? tick_ms - now : 0;
    bool retrying = false;
    for (auto& i : interfaces_) retrying |= !i->retries.empty();
    if (retrying || (sink_ && sink_->pending() > 0)) wait_ms = std::min(wait_ms, kRetryPollMs);
    if (wait_ms == 0) return;
    std::vector<std::pair<LoopInterface*, std::uint64_t>> armed;
    auto wakeup = shared_.wakeup;
    bool ready = false;
    for (auto& i : interfaces_) {
      if (i->gone) continue;
      auto id = i->spec().incoming.add_waiter(
          [](bool has_item, bool closed) { return has_item || closed; },
          [wakeup] { wakeup->notify(); });
      if (!id) ready = true;
      else armed.emplace_back(i.get(), *id);
    }
    if (!ready && shared_.driver.outputs.size() == 0) {
      wakeup->wait_for(std::chrono::milliseconds(wait_ms));
    }
    for (auto& [i, id] : armed) i->spec().incoming.remove_waiter(id);
  }

  // Up to kFramesPerTurn frames of each interface, starting at the rotating cursor.
  bool take_frames() {
    bool any = false;
    const std::size_t n = interfaces_.size();
    for (std::size_t k = 0; k < n; ++k) {
      LoopInterface& i = *interfaces_[(cursor_ + k) % n];
      if (i.gone) continue;
      for (std::size_t f = 0; f < kFramesPerTurn; ++f) {
        std::optional<interfaces::Frame> frame;
        const auto poll = i.spec().incoming.try_recv(frame);
        if (poll == interfaces::Receiver<interfaces::Frame>::Poll::Empty) break;
        if (poll == interfaces::Receiver<interfaces::Frame>::Poll::Closed) {
          lose_interface(i);
          break;
        }
        any = true;
        if (i.spec().status) {
          i.spec().status->rx_bytes.fetch_add(frame->size(), std::memory_order_relaxed);
        }
        NodeOutput out;
        {
          std::lock_guard lock(shared_.driver.core_mutex);
          out = receive_frame(shared_.driver.core, i.interface_id(), *frame);
        }
        carry(std::move(out));
      }
    }
    if (n > 0) cursor_ = (cursor_ + 1) % n;
    return any;
  }

  // An interface whose task dropped its sender is gone for good: its paths and relayed state go.
  void lose_interface(LoopInterface& i) {
    i.gone = true;
    const std::uint64_t purged = i.retries.size();
    i.retries.clear();
    NodeOutput out;
    {
      std::lock_guard lock(shared_.driver.core_mutex);
      StdNodeCore& core = shared_.driver.core;
      core.transport.offline_interfaces.insert(i.interface_id());
      forget_interface(core.transport, i.interface_id());
      out = on_packet_received(core);
    }
    log::info(kTarget, "Interface " + std::to_string(i.interface_id()) + " (" + i.spec().name +
                           ") is gone");
    out.events.push_back(node_event::InterfaceDown{i.interface_id()});
    if (purged > 0) out.events.push_back(node_event::FramesDropped{purged});
    carry(std::move(out));
  }

  bool drain_retries() {
    bool any = false;
    for (auto& i : interfaces_) {
      while (!i->retries.empty()) {
        const auto r = i->send_to_peer(i->retries.front().frame, i->retries.front().via_peer,
                                       false);
        if (r == InterfaceSendResult::BufferFull) break;
        i->retries.pop_front();
        any = true;
      }
    }
    return any;
  }

  // Dispatch: frames to the interfaces (refused ones parked), events to the host.
  void carry(NodeOutput out) {
    if (!out.actions.empty()) {
      DispatchReport report = dispatch_actions(handles_, std::move(out.actions), ifac_);
      std::uint64_t lost = 0;
      for (auto& retry : report.retries) {
        LoopInterface* target = find(retry.interface);
        if (target && !target->gone && target->retries.size() < kRetryQueueCap) {
          target->retries.push_back(std::move(retry));
        } else {
          ++lost;
        }
      }
      for (const auto& o : report.outcomes) {
        if (o.disconnected) ++lost;
      }
      if (!report.drops.empty()) {
        std::lock_guard lock(shared_.driver.core_mutex);
        count_dispatch_drops(shared_.driver.core.transport, report);
      }
      if (lost > 0) out.events.push_back(node_event::FramesDropped{lost});
    }
    for (auto& event : out.events) {
      if (const auto* up = std::get_if<node_event::LinkEstablished>(&event)) {
        shared_.driver.waiters.record_established(up->link_id);
      }
      if (sink_) sink_->deliver(std::move(event));
    }
  }

  LoopInterface* find(InterfaceId id) {
    for (auto& i : interfaces_) {
      if (i->interface_id() == id) return i.get();
    }
    return nullptr;
  }

  NodeShared& shared_;
  std::vector<std::unique_ptr<LoopInterface>> interfaces_;
  std::vector<DispatchInterface*> handles_;
  std::optional<detail::EventSink> sink_;
  std::map<InterfaceId, IfacConfig> ifac_;
  std::size_t cursor_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Builder

std::filesystem::path default_config_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".reticulum";
  }
  return ".reticulum";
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
ReticulumNodeBuilder& ReticulumNodeBuilder::add_interface(NodeInterface value) {
  interfaces_.push_back(std::move(value));
  return *this;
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
ReticulumNodeBuilder& ReticulumNodeBuilder::max_links(std::uint64_t value) {
  max_links_ = value;
  return *this;
}
ReticulumNodeBuilder& ReticulumNodeBuilder::event_channels(bool value) {
  event_channels_ = value;
  return *this;
}

Result<std::unique_ptr<ReticulumNode>, NodeError> ReticulumNodeBuilder::build() {
  const ReticulumConfig& c = config_;
  std::filesystem::path dir;
  if (storage_path_) {
    dir = *storage_path_;
  } else if (c.storage_path) {
    dir = *c.storage_path;
  } else {
    dir = default_config_dir() / "storage";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err{NodeError::storage("failed to create " + dir.string() + ": " + ec.message())};

  const auto id_path = dir / kTransportIdentityFile;
  std::optional<NodeIdentity> identity;
  if (identity_) {
    if (auto failed = save_identity_file(id_path, *identity_)) {
      log::warn(kBuilder, "failed to persist explicit identity: " + failed->message);
    }
    identity = std::move(identity_);
    identity_.reset();
  } else {
    auto loaded = load_identity_file(id_path);
    if (!loaded) return Err{NodeError::storage("failed to load identity: " + loaded.error().message)};
    if (loaded.value()) {
      identity = std::move(*loaded.value());
    } else {
      identity = NodeIdentity::generate();
      if (auto failed = save_identity_file(id_path, *identity)) {
        return Err{NodeError::storage("failed to save identity: " + failed->message)};
      }
    }
  }

  TransportSettings settings;
  settings.enable_transport = enable_transport_.value_or(c.enable_transport);
  settings.path_entries_dump = c.path_entries_dump;
  settings.transport_identity_hash = identity->hash();
  auto shared = std::make_shared<NodeShared>(settings);
  shared->storage_dir = dir;
  shared->identity_hash = identity->hash();
  shared->flush_interval_secs = std::max<std::uint64_t>(flush_interval_secs_.value_or(c.flush_interval_secs), 1);
  StdNodeCore& core = shared->driver.core;
  core.keepalive_override = keepalive_ ? keepalive_ : c.keepalive_interval;
  core.link_cap = max_links_ ? max_links_ : c.max_links;
  load_tables(core, dir);
  log::info(kBuilder, "Reticulum node built", {{"event", "IDENTITY"},
                                               {"identity", to_hex(identity->hash())}});

  if (event_channels_) {
    const std::size_t control = std::max<std::uint64_t>(control_capacity_.value_or(c.control_channel_capacity), 1);
    const std::size_t data = std::max<std::uint64_t>(data_capacity_.value_or(c.data_channel_capacity), 1);
    auto [ctx, crx] = make_event_channel<NodeEvent>(control);
    auto [dtx, drx] = make_event_channel<NodeEvent>(data);
    shared->control_tx.emplace(std::move(ctx));
    shared->data_tx.emplace(std::move(dtx));
    shared->host_events.emplace(
        NodeEvents{std::move(crx), std::move(drx), OverflowMarkerState{shared->pending_dropped}});
  }
  shared->interfaces = std::move(interfaces_);
  interfaces_.clear();
  return std::unique_ptr<ReticulumNode>(new ReticulumNode(std::move(shared)));
}

// ---------------------------------------------------------------------------------------------
// The node handle

ReticulumNode::ReticulumNode(std::shared_ptr<NodeShared> shared) : shared_(std::move(shared)) {}

ReticulumNode::~ReticulumNode() { stop(); }

NodeDriver& ReticulumNode::driver() { return shared_->driver; }
const Hash16& ReticulumNode::identity_hash() const { return shared_->identity_hash; }
const std::filesystem::path& ReticulumNode::storage_dir() const { return shared_->storage_dir; }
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
  shared_->started = true;

  std::vector<std::unique_ptr<LoopInterface>> registered;
  {
    std::lock_guard lock(shared_->driver.core_mutex);
    TransportEngine& engine = shared_->driver.core.transport;
    InterfaceId id = 0;
    for (auto& spec : shared_->interfaces) {
      engine.interface_names.insert_or_assign(id, spec.name);
      if (spec.hardware_mtu) engine.interface_hw_mtu.insert_or_assign(id, *spec.hardware_mtu);
      if (spec.no_transit) engine.interface_transit.insert_or_assign(id, false);
      log::info(kTarget, "Interface " + std::to_string(id) + " (" + spec.name + ") registered");
      registered.push_back(std::make_unique<LoopInterface>(id, std::move(spec)));
      ++id;
    }
  }
  shared_->interfaces.clear();
  std::optional<detail::EventSink> sink;
  if (shared_->control_tx && shared_->data_tx) {
    sink.emplace(std::move(*shared_->control_tx), std::move(*shared_->data_tx), shared_->counters,
                 shared_->pending_dropped);
    shared_->control_tx.reset();
    shared_->data_tx.reset();
  }
  auto wakeup = shared_->wakeup;
  shared_->driver.outputs.set_notify([wakeup] { wakeup->notify(); });

  std::promise<void> finished;
  shared_->done = finished.get_future();
  shared_->running.store(true, std::memory_order_release);
  // The thread keeps the shared state alive: a loop that overruns the shutdown bound is left
  // to finish on its own after the handle is gone.
  shared_->thread = std::thread(
      [shared = shared_, loop = std::make_shared<EventLoop>(*shared_, std::move(registered),
                                                           std::move(sink)),
       finished = std::move(finished)]() mutable {
        pthread_setname_np(pthread_self(), "reticulum-node");
        try {
          loop->run();
        } catch (const std::exception& e) {
          log::error(kTarget, std::string("event loop failed: ") + e.what());
        }
        shared->running.store(false, std::memory_order_release);
        shared->driver.waiters.close();
        loop.reset();  // the event senders go: the host's channels close
        finished.set_value();
      });
  return std::nullopt;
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
    std::lock_guard lock(shared_->driver.core_mutex);
    fn(shared_->driver.core);
    out = on_packet_received(shared_->driver.core);
  }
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
    shared_->driver.timers.sleep(std::chrono::milliseconds(5));
  }
}

std::optional<NodeError> ReticulumNode::register_destination(Destination destination) {
  std::lock_guard lock(shared_->driver.core_mutex);
  bravindle::register_destination(shared_->driver.core, std::move(destination));
  return std::nullopt;
}

std::optional<NodeError> ReticulumNode::announce(const DestinationHash& destination,
                                                 std::span<const std::uint8_t> app_data) {
  std::optional<NodeError> failure;
  auto queued = with_core([&](StdNodeCore& core) {
    auto found = core.destinations.find(destination);
    if (found == core.destinations.end()) {
      failure = NodeError::config("destination " + to_hex(destination.bytes) + " is not registered");
      return;
    }
    auto packet = app_data.empty()
                      ? build_announce(found->second, core.random, core.now_ms(), wall_secs())
                      : build_announce(found->second, core.random, core.now_ms(), wall_secs(),
                                       ByteView(app_data));
    if (!packet) {
      failure = NodeError::from(packet.error());
      return;
    }
    std::vector<std::uint8_t> buffer(500);
    auto n = pack_packet(packet.value(), buffer);
    if (!n) {
      failure = NodeError::serialization(n.error().display());
      return;
    }
    buffer.resize(n.value());
    broadcast_packet(core.transport, buffer);
  });
  return failure ? failure : queued;
}

}  // namespace bravindle::driver
