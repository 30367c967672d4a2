/*
 * Lets an embedding host stop a running node and wait for its port to be released. The serve side
 * publishes its address and watches the stop signal; shutdown_node reads the address, raises the
 * signal and probes the port until it can be bound or time runs out. The address is shared under a
 * mutex, and the signal is one process-wide sender.
 */
#include "fenra/server/node_control.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fenra/base/log.hpp"

namespace fenra::server::node_control {

namespace {

std::mutex slot_mutex;
std::optional<config::SocketAddress> slot;  // guarded by slot_mutex

WatchSender& stop_signal() {
  // Never deleted, so receivers and late callers can still use it while static objects are
  // destroyed at exit.
  static WatchSender* sender = new WatchSender();  // lives for the process
  return *sender;
}

}  // namespace

void publish_serving(const config::SocketAddress& addr) {
  // Lowers a stop left raised by an earlier shutdown before the address appears. In the other
  // order, a shutdown that saw the new address could have its stop overwritten.
  stop_signal().send(false);
  std::lock_guard lock(slot_mutex);
  slot = addr;
}

void clear_serving() {
  std::lock_guard lock(slot_mutex);
  slot.reset();
}

std::optional<config::SocketAddress> serving_address() {
  std::lock_guard lock(slot_mutex);
  return slot;
}

WatchReceiver stop_receiver() { return stop_signal().subscribe(); }

// Tries a real bind and listen, then closes the socket, so the answer holds only for that moment.
// Failing to create a socket counts as not bindable.
bool port_bindable(const config::SocketAddress& addr) {
  const int family = addr.v6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without this, connections of the stopped server lingering in TIME_WAIT could make a released
  // port look taken.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = false;
  if (addr.v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(addr.port);
    inet_pton(AF_INET6, addr.ip.c_str(), &sa.sin6_addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 128) == 0;
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(addr.port);
    inet_pton(AF_INET, addr.ip.c_str(), &sa.sin_addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 128) == 0;
  }
  ::close(fd);
  return ok;
}

bool shutdown_node(double timeout_secs) {
  // NaN and negative values, minus infinity included, become zero, which still allows one probe.
  // Plus infinity and values above 1e9 throw before a stop is signalled.
  if (std::isnan(timeout_secs) || timeout_secs < 0) timeout_secs = 0;
  if (!std::isfinite(timeout_secs) || timeout_secs > 1e9) {
    throw std::overflow_error("timeout_secs is too large to be a duration");
  }
  const auto timeout = std::chrono::duration<double>(timeout_secs);
  // Works on a copy, so the probing goes on with the same address even if the slot is cleared
  // meanwhile. With no address published there is nothing to stop.
  const std::optional<config::SocketAddress> addr = serving_address();
  if (!addr) return true;
  base::log::info(kLogTarget,
                  "node stop requested \u2014 the serve's stop-select will drain the read API "
                  "(every in-flight response is written), release the port, and clear the serve "
                  "marker",
                  {{"origin", "shutdown_node() from the embedding host"}});
  stop_signal().send(true);
  const auto start = std::chrono::steady_clock::now();
  // Probes before checking the time, every 100 ms: a timeout of 0.25 s gives probes at about 0,
  // 100, 200 and 300 ms, then false. A false return does not withdraw the stop signal.
  for (;;) {
    if (port_bindable(*addr)) return true;
    if (std::chrono::steady_clock::now() - start >= timeout) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace fenra::server::node_control
