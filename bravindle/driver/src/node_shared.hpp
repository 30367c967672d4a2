#pragma once

// What the node handle and its event loop share. The handle owns it through a shared pointer
// and so does the loop's thread: a loop that overruns the shutdown bound finishes on its own
// after the handle is gone.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "autoconnect.hpp"
#include "bravindle/core/storage.hpp"
#include "bravindle/driver/discovery.hpp"
#include "bravindle/driver/node.hpp"
#include "dispatch.hpp"
#include "segments.hpp"

namespace bravindle::driver {

namespace detail {

// Wakes the loop from any thread: a channel that changed, a host output, a notice, a stop. An
// eventfd, so that the loop waits for it and for the sockets it serves in one poll; a notice
// that finds one already pending makes no system call.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  }
  ~Wakeup() { ::close(fd_); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify() {
    if (signalled_.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // Readable while a notice is pending.
  int fd() const { return fd_; }
  // Takes the pending notice, if any: the next notify() signals again. The waiter looks at every
  // source after this, so a notice that came in between (and made no call) is not missed.
  void clear() {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    signalled_.store(false);
  }

 private:
  int fd_;
  std::atomic<bool> signalled_{false};
};

// A bounded queue of notices for the loop (ids, peer changes, new connections); offers never
// wait, and a full queue refuses.
template <class T>
class NoticeQueue {
 public:
  NoticeQueue(std::size_t capacity, std::shared_ptr<Wakeup> wakeup)
      : capacity_(capacity), wakeup_(std::move(wakeup)) {}
  bool offer(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    wakeup_->notify();
    return true;
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    return out;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  mutable std::mutex mutex_;  // guards items_ and closed_
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  std::shared_ptr<Wakeup> wakeup_;
};

struct PeerChange {
  InterfaceId interface = 0;
  bool lost = false;
  Hash16 peer{};
};

// What a finished flush leaves undone: a table it was handed and could not write.
struct FlushResult {
  bool known_destinations_failed = false;
  bool packet_hashes_failed = false;
};
// The storage flush: blocking writes on a worker of their own, never under the core lock.
// Takes what is dirty under the lock, bringing `known` (the stored table as this node holds it,
// guarded by the core lock) up to the core's identities; none when nothing is dirty.
std::optional<std::future<FlushResult>> start_storage_flush(NodeDriver& driver,
                                                            const std::filesystem::path& storage_dir,
                                                            KnownDestinations& known);
// Takes the flush's result: what it could not write is marked to be written by the next one.
void complete_storage_flush(NodeDriver& driver, std::future<FlushResult>& flush);
// Writes each dozizoz the core learns to its file in `dir`, the moment it is learned; a failed
// write is logged and the core keeps the dozizoz.
std::function<void(const DestinationHash&, const KnownDozizoz&)> dozizoz_writer(
    const StdNodeCore& core, std::filesystem::path dir);
// Writes a local destination's dozizoz keys to their owner-only file in `dir` when they change;
// a failed write is logged and the core keeps the keys.
std::function<void(const DestinationHash&, std::span<const std::uint8_t>)> dozizoz_keys_writer(
    std::filesystem::path dir);
// Fills the core and `known` from the storage directory's tables.
void load_tables(StdNodeCore& core, const std::filesystem::path& dir, KnownDestinations& known);
// The discovery network identity file's path for a configured value.
std::filesystem::path network_identity_path(const std::string& value,
                                            const std::filesystem::path& storage_dir);
// Reads it, or makes and writes one when the file does not exist; none (logged) on failure.
std::optional<NodeIdentity> load_network_identity(const std::filesystem::path& path);

// A file written whole beside its place ("<name>.tmp") and moved over it, so a reader finds the
// old content or the new, never a part; `owner_only` makes it 0600. The failed step's system
// error text.
struct WriteFailure {
  bool renaming = false;  // the write succeeded, the move did not
  std::string reason;
};
std::optional<WriteFailure> write_replacing(const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes, bool owner_only);

// Wall-clock seconds as the driver's timers see them: the system clock moved by however far the
// timers' `now` stands from the monotonic clock, so a test that drives the timers drives this.
double driver_wall_secs(const DriverTimers& timers);

// How far ahead the tick re-arms for the core's next deadline: 1 ms for one due now or past,
// at most 1 s, and 1 s without one.
std::uint64_t tick_delay_ms(std::optional<std::uint64_t> deadline, std::uint64_t now_ms);

// One interface's entry in the traffic registry: its totals live in its status, the rates and
// the previous sample here, behind the entry's own mutex.
struct TrafficEntry {
  std::mutex mutex;  // guards every field below
  std::shared_ptr<interfaces::InterfaceStatus> status;
  std::uint64_t rx_previous = 0;
  std::uint64_t tx_previous = 0;
  double rx_bps = 0;
  double tx_bps = 0;
  std::chrono::steady_clock::time_point last_sample;
};

// The node's interface statistics, by interface id. Lock order: the registry's mutex, then
// one entry's at a time.
struct TrafficRegistry {
  mutable std::mutex mutex;  // guards entries
  std::map<InterfaceId, std::shared_ptr<TrafficEntry>> entries;
  std::chrono::milliseconds period{1000};  // between samples; set before the counter starts

  void add(InterfaceId id, std::shared_ptr<interfaces::InterfaceStatus> status);
};

// Samples the registry every period (a second unless the builder set one) into bit rates while
// it exists; the body of the thread "reticulum-traffic-counter", which holds only this weak
// reference.
void run_traffic_counter(std::weak_ptr<TrafficRegistry> registry);

}  // namespace detail

struct NodeShared {
  NodeShared(TransportSettings settings, const StorageCaps& caps);

  NodeDriver driver;
  std::filesystem::path storage_dir;
  KnownDestinations known_destinations;  // guarded by driver.core_mutex
  Hash16 identity_hash{};
  std::optional<NodeIdentity> network_identity;
  std::optional<NodeIdentity> transport_identity;  // signs tunnel synthesis
  std::vector<NodeInterface> interfaces;           // until start registers them
  // The interface sections, configured then added; section i is interface i and the handles
  // above follow the last one. Start runs them on the builder's interface runtime.
  std::vector<interfaces::InterfaceConfig> sections;
  interfaces::InterfaceBuildContext* interface_context = nullptr;
  // The instance this node serves, or the one it joins (start refuses both at once).
  std::optional<std::string> share_instance;
  std::optional<std::string> connect_to_shared_instance;
  interfaces::AutoInterfaceRegistry* autointerfaces = nullptr;
  // What the started sections' handles keep besides their channels, held as long as the node.
  std::vector<interfaces::InterfaceHandle> section_handles;
  std::uint64_t flush_interval_secs = 3600;
  // Interface discovery, as configured; the announcer and the bootstrap-only sections are made
  // by start and taken by the loop.
  bool discover_interfaces = true;
  std::uint64_t autoconnect_limit = 0;
  std::uint64_t discovery_job_interval_secs = 60;
  std::optional<DiscoveryAnnouncer> announcer;
  std::vector<detail::BootstrapOnlySection> bootstrap_only;
  std::uint64_t max_assembled_resource_size = detail::kDefaultMaxAssembledResourceSize;
  // Until start moves it into the event loop.
  std::unique_ptr<CoreProcessor> core_processor;
  // Whether the builder registered the remote-management responder; the loop answers its
  // status requests then.
  bool remote_status = false;
  std::optional<EventSender<NodeEvent>> control_tx;
  std::optional<EventSender<NodeEvent>> data_tx;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<NodeEvents> host_events;
  EventCounters counters;
  detail::DriverCounters driver_counters;
  std::shared_ptr<detail::TrafficRegistry> traffic = std::make_shared<detail::TrafficRegistry>();
  CompletionMirror completions;
  std::shared_ptr<detail::Wakeup> wakeup = std::make_shared<detail::Wakeup>();

  // The loop's notice channels; the handle and interface owners offer, the loop takes.
  detail::NoticeQueue<std::pair<InterfaceId, NodeInterface>> new_connections{32, wakeup};
  detail::NoticeQueue<InterfaceId> gone{16, wakeup};
  detail::NoticeQueue<InterfaceId> reconnected{16, wakeup};
  detail::NoticeQueue<InterfaceId> shared_instance_lost{16, wakeup};
  // The started interfaces' own reconnect, shared-instance loss and tunnel-request channels,
  // when start made them for the interface runtime (a host that gave its own reads them itself).
  // Set before the loop starts; the loop alone reads them after.
  std::optional<interfaces::Receiver<InterfaceId>> reconnect_rx;
  std::optional<interfaces::Receiver<InterfaceId>> shared_instance_loss_rx;
  std::optional<interfaces::Receiver<InterfaceId>> tunnel_request_rx;
  detail::NoticeQueue<detail::PeerChange> peer_changes{16, wakeup};
  detail::NoticeQueue<InterfaceId> tunnel_requests{16, wakeup};
  std::atomic<std::uint64_t> next_interface_id{0};

  std::mutex state_mutex;  // guards started, thread, done
  bool started = false;
  std::thread thread;
  std::future<void> done;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
};

// Installs an interface in the transport's per-interface tables; the core is locked.
void register_in_core(TransportEngine& engine, InterfaceId id, const NodeInterface& desc);
// Applies the interface's configured section when it is enabled; the core is locked.
void register_section(StdNodeCore& core, InterfaceId id, const NodeInterface& desc);

// The loop body; returns after an orderly shutdown.
void run_event_loop(std::shared_ptr<NodeShared> shared,
                    std::vector<std::unique_ptr<detail::RegisteredInterface>> registry,
                    std::optional<detail::EventSink> sink);

}  // namespace bravindle::driver
