// The interface traffic registry and the thread that turns its cumulative byte totals into bit
// rates once a period (a second unless set).

#include <pthread.h>

#include <chrono>
#include <thread>

#include "node_shared.hpp"

namespace bravindle::driver::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Bits per second from a total's growth; a total that went backwards (a counter reset) gives 0.
double rate(std::uint64_t total, std::uint64_t previous, double seconds) {
  return total > previous ? static_cast<double>(total - previous) * 8.0 / seconds : 0.0;
}

}  // namespace

void TrafficRegistry::add(InterfaceId id, std::shared_ptr<interfaces::InterfaceStatus> status) {
  auto entry = std::make_shared<TrafficEntry>();
  if (status) {
    entry->rx_previous = status->rx_bytes.load(std::memory_order_relaxed);
    entry->tx_previous = status->tx_bytes.load(std::memory_order_relaxed);
  }
  entry->status = std::move(status);
  entry->last_sample = Clock::now();
  std::lock_guard lock(mutex);
  entries.insert_or_assign(id, std::move(entry));
}

void run_traffic_counter(std::weak_ptr<TrafficRegistry> registry) {
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), "reticulum-traff");
  std::chrono::milliseconds period{1000};
  if (const std::shared_ptr<TrafficRegistry> held = registry.lock()) period = held->period;
  for (;;) {
    // sleep_for resumes after an interruption for the time that is left.
    std::this_thread::sleep_for(period);
    const std::shared_ptr<TrafficRegistry> held = registry.lock();
    if (!held) return;
    std::lock_guard lock(held->mutex);
    for (const auto& [id, entry] : held->entries) {
      std::lock_guard entry_lock(entry->mutex);
      const Clock::time_point now = Clock::now();
      if (now <= entry->last_sample || !entry->status) continue;
      const double seconds = std::chrono::duration<double>(now - entry->last_sample).count();
      const std::uint64_t rx = entry->status->rx_bytes.load(std::memory_order_relaxed);
      const std::uint64_t tx = entry->status->tx_bytes.load(std::memory_order_relaxed);
      entry->rx_bps = rate(rx, entry->rx_previous, seconds);
      entry->tx_bps = rate(tx, entry->tx_previous, seconds);
      entry->rx_previous = rx;
      entry->tx_previous = tx;
      entry->last_sample = now;
    }
  }
}

}  // namespace bravindle::driver::detail
