#pragma once

// Node cores joined by wires in one process, driven by the test's clock: every frame a core
// queues goes through the driver's dispatch step onto the air and reaches the core at the
// wire's far end as bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bravindle/core/node.hpp"
#include "bravindle/core/node_driver.hpp"
#include "bravindle/core/transport_dispatch.hpp"

namespace bravindle::test {

struct MeshNode;

struct InFlight {
  MeshNode* to = nullptr;
  InterfaceId iface = 0;
  std::vector<std::uint8_t> bytes;
  MeshNode* from = nullptr;
};

class MeshWire : public DispatchInterface {
 public:
  MeshWire(InterfaceId id, MeshNode* from, MeshNode* to, InterfaceId to_iface,
           std::deque<InFlight>* air)
      : id_(id), from_(from), to_(to), to_iface_(to_iface), air_(air) {}
  InterfaceId interface_id() const override { return id_; }
  InterfaceSendResult send(std::span<const std::uint8_t> f, bool) override {
    air_->push_back({to_, to_iface_, {f.begin(), f.end()}, from_});
    return InterfaceSendResult::Ok;
  }
  InterfaceSendResult send_to_peer(std::span<const std::uint8_t> f, const std::optional<Hash16>&,
                                   bool flag) override {
    return send(f, flag);
  }
  InterfaceSendResult send_on_excluded(std::span<const std::uint8_t>, const Hash16&,
                                       bool) override {
    return InterfaceSendResult::Ok;
  }

 private:
  InterfaceId id_;
  MeshNode* from_;
  MeshNode* to_;
  InterfaceId to_iface_;
  std::deque<InFlight>* air_;
};

struct MeshNode {
  explicit MeshNode(TransportSettings s) : driver(std::move(s)) {}
  NodeDriver driver;  // its event loop is the mesh: queued outputs are carried out by pump()
  StdNodeCore& core = driver.core;
  std::vector<std::unique_ptr<MeshWire>> wires;
  std::vector<NodeEvent> events;

  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (const auto* v = std::get_if<E>(&e)) out.push_back(*v);
    }
    return out;
  }
};

class Mesh {
 public:
  Mesh() : start_(std::chrono::steady_clock::now()) {}

  MeshNode& add(bool transport, std::uint8_t id_byte) {
    TransportSettings s;
    s.enable_transport = transport;
    s.transport_identity_hash.fill(id_byte);
    nodes_.push_back(std::make_unique<MeshNode>(s));
    MeshNode& n = *nodes_.back();
    n.core.transport.clock.start = start_;
    n.core.transport.clock.now = [this] { return start_ + std::chrono::milliseconds(now_ms_); };
    n.driver.timers.now = [this] { return start_ + std::chrono::milliseconds(now_ms_); };
    // A driver wait lets the rest of the mesh run on the test clock.
    n.driver.timers.sleep = [this](std::chrono::milliseconds d) {
      advance(std::max<std::uint64_t>(static_cast<std::uint64_t>(d.count()), 1), 50);
    };
    n.driver.timers.wait_for_room = [this](OutputQueue&, std::chrono::milliseconds d) {
      advance(std::max<std::uint64_t>(static_cast<std::uint64_t>(d.count()), 1), 50);
    };
    return n;
  }
  void join(MeshNode& a, InterfaceId ia, MeshNode& b, InterfaceId ib) {
    a.wires.push_back(std::make_unique<MeshWire>(ia, &a, &b, ib, &air_));
    b.wires.push_back(std::make_unique<MeshWire>(ib, &b, &a, ia, &air_));
  }

  // Carries out one output of `n`: events kept, sends dispatched onto the air.
  void absorb(MeshNode& n, NodeOutput out) {
    for (auto& e : out.events) {
      if (const auto* up = std::get_if<node_event::LinkEstablished>(&e)) {
        n.driver.waiters.record_established(up->link_id);
      }
      n.events.push_back(std::move(e));
    }
    std::vector<DispatchInterface*> ifaces;
    for (auto& w : n.wires) ifaces.push_back(w.get());
    dispatch_actions(ifaces, std::move(out.actions), n.core.transport.interface_ifac);
  }
  // Delivers what is on the air until it is quiet; `drop` may lose a frame on the way.
  void pump() {
    for (auto& n : nodes_) {
      while (auto out = n->driver.outputs.try_pop()) absorb(*n, std::move(*out));
    }
    while (!air_.empty()) {
      InFlight f = std::move(air_.front());
      air_.pop_front();
      if (drop && drop(f)) {
        ++dropped;
        continue;
      }
      absorb(*f.to, receive_frame(f.to->core, f.iface, f.bytes));
    }
  }
  void tick_all() {
    for (auto& n : nodes_) {
      NodeOutput out;
      transport_tick(out, n->core);
      absorb(*n, std::move(out));
    }
    pump();
  }
  // Moves the clock in steps of `step_ms`, ticking every core at each step.
  void advance(std::uint64_t ms, std::uint64_t step_ms = 100) {
    for (std::uint64_t done = 0; done < ms; done += step_ms) {
      now_ms_ += std::min(step_ms, ms - done);
      tick_all();
    }
  }
  std::uint64_t now_ms() const { return now_ms_; }

  std::function<bool(const InFlight&)> drop;
  std::size_t dropped = 0;

 private:
  std::chrono::steady_clock::time_point start_;
  std::uint64_t now_ms_ = 0;
  std::deque<InFlight> air_;
  std::vector<std::unique_ptr<MeshNode>> nodes_;
};

}  // namespace bravindle::test
