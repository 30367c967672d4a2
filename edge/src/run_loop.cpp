#include "fenra/edge/run_loop.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "edge_shared.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/frame_router/router.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/outbound/dispatcher.hpp"
#include "fenra/edge/retirements.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/outbound_queue.hpp"

namespace fenra::edge {

namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "fenra_edge::edge";
constexpr std::string_view kMessagingTarget = "fenra_edge::messaging";

std::shared_ptr<BlackholeRuleStore> pruner_store(const Edge& edge) {
  for (const auto& transport : edge.transports()) {
    if (const auto* capable = dynamic_cast<const BlackholeCapable*>(transport.get())) {
      return capable->blackhole_rules();
    }
  }
  return nullptr;
}

void outbound_sweeper(std::shared_ptr<federation::OutboundQueue> queue,
                      OutboundDispatchSettings settings, ShutdownReceiver shutdown,
                      std::stop_token stop) {
  const auto period =
      settings.poll_interval * std::max<std::int64_t>(settings.sweep_every_polls, 1);
  while (!sleep_or_stop(shutdown, stop, period)) {
    try {
      queue->sweep_expired_claims();
      queue->sweep_ack_timeouts();
      queue->sweep_ttl_expired();
    } catch (const std::exception& e) {
      log::warn(kMessagingTarget, "sweeper: sweep failed", {{"error", e.what()}});
    }
  }
}

}  // namespace

bool sleep_or_stop(const ShutdownReceiver& shutdown, std::stop_token stop,
                   std::chrono::nanoseconds duration) {
  // Shared with the wake-up, which the signalling thread may still be running after this
  // returns.
  struct Wait {
    std::mutex mutex;
    std::condition_variable_any woken;
    bool signalled = false;  // guarded by mutex
  };
  const auto wait = std::make_shared<Wait>();
  const auto token = shutdown.on_signal([wait] {
    {
      std::lock_guard lock(wait->mutex);
      wait->signalled = true;
    }
    wait->woken.notify_all();
  });
  if (shutdown.signalled()) return true;
  std::unique_lock lock(wait->mutex);
  wait->woken.wait_for(lock, stop, duration, [&] { return wait->signalled; });
  return wait->signalled || stop.stop_requested() || shutdown.signalled();
}

void run_transport_listener(const std::shared_ptr<EdgeTransport>& transport, InboundSender sender,
                            std::stop_token stop) {
  try {
    transport->listen(std::move(sender), stop);
  } catch (const std::exception& e) {
    log::error(kTarget, "transport listen exited",
               {{"transport", transport->transport_id()}, {"error", e.what()}});
  }
}

std::pair<std::jthread, std::jthread> spawn_outbound_workers(const Edge& edge,
                                                             const ShutdownReceiver& shutdown) {
  outbound::DispatcherInputs inputs{edge.transports(), edge.outbound_queue(), edge.reachability(),
                                    edge.metrics_handle(),
                                    {edge.config().instance_label, edge.config().outbound}};
  std::jthread dispatcher([inputs = std::move(inputs), shutdown](std::stop_token stop) {
    outbound::run_outbound_dispatcher(inputs, shutdown, stop);
  });
  std::jthread sweeper(
      [queue = edge.outbound_queue(), settings = edge.config().outbound,
       shutdown](std::stop_token stop) { outbound_sweeper(queue, settings, shutdown, stop); });
  return {std::move(dispatcher), std::move(sweeper)};
}

void run_blackhole_pruner(const std::shared_ptr<BlackholeRuleStore>& store,
                          const ShutdownReceiver& shutdown, std::uint64_t interval_secs,
                          std::stop_token stop) {
  // A configured interval beyond a century is as good as never after the first pass; held at a
  // century, the period and the tick arithmetic on the clock's count stay in range.
  constexpr std::chrono::seconds kLongest = std::chrono::hours(24 * 365 * 100);
  const std::chrono::seconds period =
      interval_secs > static_cast<std::uint64_t>(kLongest.count())
          ? kLongest
          : std::chrono::seconds(static_cast<std::int64_t>(interval_secs));
  run_blackhole_pruner(store, shutdown, period, std::move(stop));
}

void run_blackhole_pruner(const std::shared_ptr<BlackholeRuleStore>& store,
                          const ShutdownReceiver& shutdown, std::chrono::milliseconds period,
                          std::stop_token stop) {
  if (period <= std::chrono::milliseconds::zero()) return;
  const auto start = std::chrono::steady_clock::now();
  auto next_tick = start;  // the first tick is due at once
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_tick && sleep_or_stop(shutdown, stop, next_tick - now)) break;
    if (shutdown.signalled() || stop.stop_requested()) break;
    try {
      const std::uint64_t pruned = store->drop_expired(base::Instant::now());
      if (pruned > 0) {
        log::info(kTarget, "blackhole pruner: dropped expired rules", {{"pruned", pruned}});
      }
    } catch (const std::exception& e) {
      log::warn(kTarget, "blackhole pruner: prune failed", {{"error", e.what()}});
    }
    // The next point of the grid that began with the first tick, skipping any missed ones.
    const auto after = std::chrono::steady_clock::now();
    const auto periods = (after - start) / period + 1;
    next_tick = start + periods * period;
  }
  log::info(kTarget, "blackhole pruner: shutdown");
}

bool route_replication_frame(const InboundFrame& frame,
                             const std::shared_ptr<ReplicationRegistry>& registry,
                             EdgeMetrics& metrics) {
  return frame_router::ingest_replication_frame(
      frame, registry ? &registry->frame_routes() : nullptr, &metrics);
}

namespace {

// The inbound tasks a run loop handed to the runtime's pool and that have not ended yet. Each
// task holds a copy of the edge (its transports, handlers and waiters with it): the loop
// returns only once every copy is gone, so what its owner drops after the loop is dropped there
// and then, not later on a pool thread while a reply of an old request is still in flight.
struct InboundTasks {
  std::mutex mutex;
  std::condition_variable idle;
  std::uint64_t open = 0;  // guarded by mutex

  // One task's share: its edge copy, released before the task counts as ended, whether the
  // task ran or the pool dropped it unrun.
  struct Held {
    std::shared_ptr<InboundTasks> tasks;
    std::optional<Edge> edge;
    Held(std::shared_ptr<InboundTasks> t, const Edge& e) : tasks(std::move(t)), edge(e) {
      std::lock_guard lock(tasks->mutex);
      ++tasks->open;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      edge.reset();
      {
        std::lock_guard lock(tasks->mutex);
        --tasks->open;
      }
      tasks->idle.notify_all();
    }
  };

  void wait_idle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return open == 0; });
  }
};

}  // namespace

void run_edge(const Edge& edge, const ShutdownReceiver& shutdown, engine::Runtime& runtime) {
  // Canonical servers withdrawn since the recognition set was filled leave it before anything
  // is served.
  if (const std::size_t retired = refresh_canonical_retirements(edge); retired != 0)
    log::info(kTarget, "canonical recognition set refreshed", {{"retired", retired}});
  const auto tasks = std::make_shared<InboundTasks>();
  InboundChannel channel;
  std::vector<std::jthread> tracked;
  {
    const InboundSender own = channel.sender();
    for (const auto& transport : edge.transports()) {
      tracked.emplace_back(
          [transport, own](std::stop_token stop) { run_transport_listener(transport, own, stop); });
    }
  }  // the loop's own sender is dropped: the channel closes when the listeners end
  auto [dispatcher, sweeper] = spawn_outbound_workers(edge, shutdown);
  tracked.push_back(std::move(dispatcher));
  tracked.push_back(std::move(sweeper));
  const std::uint64_t interval = edge.config().blackhole_prune_interval_secs;
  if (interval != 0) {
    if (auto store = pruner_store(edge)) {
      tracked.emplace_back([store, shutdown, interval](std::stop_token stop) {
        run_blackhole_pruner(store, shutdown, interval, stop);
      });
    }
  }
  const DispatchSettings settings = configured_dispatch_settings(edge);
  edge.mark_serving_started();

  for (;;) {
    InboundChannel::Waited waited = channel.receive_or_shutdown(shutdown);
    if (waited.wake == InboundChannel::Wake::Shutdown) {
      log::info(kTarget, "edge: shutdown signal received");
      break;
    }
    const std::shared_ptr<ReplicationRegistry> registry = edge.replication_registry().current();
    if (route_replication_frame(*waited.frame, registry, edge.metrics())) continue;
    auto frame = std::make_shared<InboundFrame>(std::move(*waited.frame));
    auto held = std::make_shared<InboundTasks::Held>(tasks, edge);
    runtime.spawn_blocking([held, frame, settings] {
      run_frame_dispatch_task(*held->edge, std::move(*frame), settings);
    });
  }
  // A listener waiting for room in a full channel must not hold up the stop: the frames still
  // queued are discarded with the channel.
  channel.close_receiver();
  for (auto& task : tracked) task.request_stop();
  for (auto& task : tracked) {
    if (task.joinable()) task.join();
  }
  // The transports are stopping with their listeners: a task still sending a reply gives up at
  // its next look and ends.
  tasks->wait_idle();
  log::info(kTarget, "edge: transport listeners stopped; run() returning");
}

void run_receive_loop(const Edge& edge, InboundChannel& channel) {
  while (std::optional<InboundFrame> frame = channel.receive()) {
    const std::shared_ptr<ReplicationRegistry> registry = edge.replication_registry().current();
    if (route_replication_frame(*frame, registry, edge.metrics())) continue;
    (void)dispatch_frame_with_outcome(edge, std::move(*frame));
  }
}

}  // namespace fenra::edge
