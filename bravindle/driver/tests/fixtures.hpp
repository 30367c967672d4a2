#pragma once

// Shared pieces of the driver tests: a temporary storage directory, an in-process frame pipe
// that joins two nodes' interfaces with real bytes, and a runtime of the test's own for the
// tasks of interfaces built from configuration sections.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bravindle/driver/node.hpp"
#include "bravindle/std/interface_build.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace bravindle::driver::test {

// The io context and build context that interfaces built from sections run their tasks on;
// `found` receives the interfaces those tasks find later (an automatic interface's peers).
struct SectionRuntime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  interfaces::InterfaceBuildContext context;
  interfaces::AutoInterfaceRegistry autos;
  interfaces::Receiver<interfaces::InterfaceHandle> found;
  SectionRuntime() {
    auto [tx, rx] = interfaces::make_channel<interfaces::InterfaceHandle>(8);
    context.registrations = std::move(tx);
    found = std::move(rx);
    context.runtime = &io;
    context.core = std::make_shared<interfaces::NodeCore>();
    context.ids = std::make_shared<interfaces::InterfaceIdCounter>();
  }
  ~SectionRuntime() {
    work.reset();
    io.stop();
    thread.join();
  }
};

using fenra::test_support::TempDir;

// Two interface ends joined back to back: what one node sends on its end arrives, as the same
// bytes, on the other's inbound channel. A carrier thread per direction plays the medium.
class FramePipe {
 public:
  explicit FramePipe(std::size_t capacity = 64) {
    for (int side = 0; side < 2; ++side) pairs_[side] = interfaces::make_channel_pair(capacity);
    for (int side = 0; side < 2; ++side) {
      carriers_[side] = std::thread([this, side] {
        auto& from = pairs_[side].outgoing_rx;
        auto& to = pairs_[1 - side].incoming_tx;
        while (!stop_.load()) {
          auto frame = from.recv_for(std::chrono::milliseconds(20));
          if (!frame) continue;
          ++carried_;
          if (to.send_blocking(std::move(frame->bytes)) == interfaces::SendStatus::Closed) return;
        }
      });
    }
  }
  ~FramePipe() {
    stop_.store(true);
    for (auto& t : carriers_) t.join();
  }
  // The node's end of one side; taken once per side.
  NodeInterface end(int side, std::string name) {
    NodeInterface out;
    out.name = std::move(name);
    out.incoming = std::move(pairs_[side].incoming_rx);
    out.outgoing = std::move(pairs_[side].outgoing_tx);
    out.status = std::make_shared<interfaces::InterfaceStatus>(true);
    return out;
  }
  // Cuts the medium of one side, as a task that ends: the node sees its inbound channel close.
  void cut(int side) { pairs_[side].incoming_tx.reset(); }
  std::uint64_t carried() const { return carried_.load(); }

 private:
  interfaces::ChannelPair pairs_[2];
  std::thread carriers_[2];
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> carried_{0};
};

// The first event of type E on either of a node's channels that `match` accepts, waiting on the
// channels' bell between looks; none after `limit`. The events before it are taken and dropped.
template <class E, class Match>
std::optional<E> await_event(NodeEvents& events, Match match,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto* rx : {&events.control, &events.data}) {
      while (auto e = rx->try_recv()) {
        if (const auto* v = std::get_if<E>(&*e); v && match(*v)) return *v;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    events.wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

// A 16-byte hash with every byte `b`.
inline Hash16 filled(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}

}  // namespace bravindle::driver::test
