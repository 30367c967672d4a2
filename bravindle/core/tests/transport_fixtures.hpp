#pragma once

// Frames written out from the wire layout, and a log capture at TRACE, for the routing engine's
// tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bravindle/core/transport.hpp"
#include "bravindle/core/transport_dispatch.hpp"
#include "crypto/tests/test_support.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::test {

using fenra::crypto::test::hex;
using fenra::crypto::test::unhex;

inline const std::string kDest = "00112233445566778899aabbccddeeff";
inline const std::string kOwnId = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
inline const std::string kOtherId = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
inline const std::string kBody = "0102030405060708";

inline Hash16 h16(const std::string& hex_text) {
  Hash16 out{};
  const auto b = unhex(hex_text);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}
inline DestinationHash dest(const std::string& hex_text) { return DestinationHash{h16(hex_text)}; }

// flags | hops | [transport id] | destination | context | body, each given in hex.
inline std::vector<std::uint8_t> frame(const std::string& flags, const std::string& hops,
                                       const std::string& transport_id, const std::string& d,
                                       const std::string& context, const std::string& body) {
  return unhex(flags + hops + transport_id + d + context + body);
}

inline TransportSettings settings(bool transport = false) {
  TransportSettings s;
  s.enable_transport = transport;
  s.transport_identity_hash = h16(kOwnId);
  return s;
}

// An engine that names itself by the given transport id (32 hex digits).
inline TransportEngine engine_named(const std::string& transport_id, bool transport) {
  auto s = settings(transport);
  s.transport_identity_hash = h16(transport_id);
  return TransportEngine(s);
}

// Sets the log level to TRACE for its life and keeps every event.
class TraceLog {
 public:
  TraceLog() : previous_(fenra::base::log::level()) {
    fenra::base::log::set_level(fenra::base::log::Level::kTrace);
  }
  ~TraceLog() { fenra::base::log::set_level(previous_); }
  std::vector<std::string> lines() const { return capture_.lines(); }
  // Lines that contain every one of the pieces.
  std::size_t count(std::initializer_list<std::string> pieces) const {
    std::size_t n = 0;
    for (const auto& line : capture_.lines()) {
      bool all = true;
      for (const auto& p : pieces) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  void clear() { capture_.clear(); }
  std::string dump() const {
    std::string out;
    for (const auto& l : capture_.lines()) out += l + "\n";
    return out;
  }

 private:
  fenra::base::log::Level previous_;
  fenra::base::log::Capture capture_;
};

inline std::uint64_t drops(const TransportEngine& e, DropReason r) {
  return e.drops_by_reason[static_cast<std::size_t>(r)];
}

// Feeds one frame with no known hash and no preverified signature.
inline TransportResult feed(TransportEngine& e, InterfaceId iface,
                            const std::vector<std::uint8_t>& f) {
  std::optional<Hash32> known;
  return handle_inbound_packet(e, iface, f, known, false);
}

// Makes the engine's clock read start + *ms, so a test moves time by changing *ms.
inline std::shared_ptr<std::uint64_t> drive_clock(TransportEngine& e, std::uint64_t ms = 0) {
  auto now = std::make_shared<std::uint64_t>(ms);
  e.clock.now = [start = e.clock.start, now] { return start + std::chrono::milliseconds(*now); };
  return now;
}

// Engines joined by wires in one process: a frame an engine's dispatch hands to a wire is put
// on the air, and delivered as bytes to the engine at the wire's far end.
using Air = std::deque<std::tuple<TransportEngine*, InterfaceId, std::vector<std::uint8_t>>>;
class Wire : public DispatchInterface {
 public:
  Wire(InterfaceId id, TransportEngine* far, InterfaceId far_iface, Air* air)
      : id_(id), far_(far), far_iface_(far_iface), air_(air) {}
  InterfaceId interface_id() const override { return id_; }
  InterfaceSendResult send(std::span<const std::uint8_t> f, bool) override {
    air_->emplace_back(far_, far_iface_, std::vector<std::uint8_t>(f.begin(), f.end()));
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
  TransportEngine* far_;
  InterfaceId far_iface_;
  Air* air_;
};

// Dispatches every engine's queued actions and delivers what is on the air until it is quiet.
inline void run_air(std::map<TransportEngine*, std::vector<DispatchInterface*>>& wires, Air& air) {
  const auto pump = [&](TransportEngine* e) {
    dispatch_actions(wires[e], std::exchange(e->action_queue, {}), e->interface_ifac);
  };
  for (auto& [e, w] : wires) pump(e);
  while (!air.empty()) {
    auto [to, iface, bytes] = std::move(air.front());
    air.pop_front();
    std::optional<Hash32> known;
    const auto r = handle_inbound_packet(*to, iface, bytes, known, false);
    EXPECT_TRUE(r.ok()) << r.error().display();
    pump(to);
  }
}

}  // namespace bravindle::test
