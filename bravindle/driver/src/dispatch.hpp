#pragma once

// Action dispatch: carries one core output out. Directed frames pass a per-interface circuit
// breaker first (a peer that keeps refusing is shed until a probe gets through), the rest are
// offered to the interfaces, frames refused as buffer full are parked in bounded per-interface
// retry queues, frames lost to a disconnect are reported, and the events go to the link waiters
// and the host. Runs on the event loop's thread only and owns its tables without locks; it
// takes the core lock only in short sections of its own.

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "bravindle/core/transport_dispatch.hpp"
#include "bravindle/driver/completions.hpp"
#include "bravindle/driver/node.hpp"
#include "event_sink.hpp"
#include "processor.hpp"
#include "remote_status.hpp"
#include "segments.hpp"

namespace bravindle::driver::detail {

inline constexpr std::size_t kRetryQueueCap = 1024;
inline constexpr std::size_t kRetryDepthWarn = 128;
inline constexpr std::uint64_t kCooldownStartMs = 500;
inline constexpr std::uint64_t kCooldownMaxMs = 300000;
inline constexpr std::uint32_t kTripFailures = 3;

enum class CircuitPhase : std::uint8_t { Closed, Open, HalfOpen };

struct CircuitState {
  std::uint64_t open_until_ms = 0;
  std::uint64_t cooldown_ms = kCooldownStartMs;
  std::uint64_t shed_packets = 0;
  std::uint64_t shed_bytes = 0;
  std::uint64_t trips = 0;
  std::uint32_t consecutive_failures = 0;
  CircuitPhase state = CircuitPhase::Closed;
  bool probe_sent = false;
};

// One registered interface as dispatch sees it: its send handle, its name and its gauges.
class RegisteredInterface : public DispatchInterface {
 public:
  RegisteredInterface(InterfaceId id, NodeInterface desc) : id_(id), desc_(std::move(desc)) {}
  InterfaceId interface_id() const override { return id_; }
  InterfaceSendResult send(std::span<const std::uint8_t> frame, bool flag) override;
  InterfaceSendResult send_to_peer(std::span<const std::uint8_t> frame,
                                   const std::optional<Hash16>&, bool flag) override {
    return send(frame, flag);
  }
  // A point-to-point interface has no other peers to reach.
  InterfaceSendResult send_on_excluded(std::span<const std::uint8_t>, const Hash16&,
                                       bool) override {
    return InterfaceSendResult::Ok;
  }

  const std::string& name() const { return desc_.name; }
  static constexpr std::uint32_t mtu() { return 500; }
  // True while the interface task holds the outbound channel's other end.
  bool is_connected() const;
  // The first process-clock time at which a frame of this length passes the airtime gate.
  std::uint64_t earliest_send_ms(std::uint32_t bytes, std::uint64_t now_ms) const;
  NodeInterface& desc() { return desc_; }
  bool gone = false;
  // Gauges the host reads.
  std::atomic<bool> circuit_open{false};
  std::atomic<std::uint64_t> shed_packets{0};

 private:
  InterfaceId id_;
  NodeInterface desc_;
};

// Counters shared with the host.
struct DriverCounters {
  std::atomic<std::uint64_t> shed_total{0};
  std::atomic<std::uint64_t> retry_drops_total{0};
  std::atomic<std::uint64_t> retry_queued_total{0};
};

class Dispatcher {
 public:
  Dispatcher(NodeDriver& driver, std::vector<RegisteredInterface*> registry, EventSink* sink,
             DriverCounters& counters, CompletionMirror* completions = nullptr)
      : driver_(driver),
        registry_(std::move(registry)),
        sink_(sink),
        counters_(counters),
        completions_(completions) {}

  // Carries out one output; returns a wake-up delay in ms when the loop should come back soon.
  std::optional<std::uint64_t> dispatch(NodeOutput output);
  // Offers parked frames again, oldest first; stops an interface at its first refusal.
  void release_due_frames();
  // Joins multi-segment resource transfers up to `per_transfer_cap` bytes before the events
  // reach the completion mirror and the host.
  void assemble_segments(std::uint64_t per_transfer_cap) { segments_.emplace(per_transfer_cap); }
  // Shows every dispatched event to the node's core processor; its output is dispatched in turn
  // (to the host, but not shown to the processor again).
  void set_processor(ProcessorRegistry* registry) { processor_ = registry; }
  // Answers the "/status" requests among the events (remote management enabled); needs the
  // completion mirror.
  void set_remote_status(const RemoteStatusContext* context) { status_ = context; }
  void set_ifac(std::map<InterfaceId, IfacConfig> snapshot) { ifac_ = std::move(snapshot); }
  void set_registry(std::vector<RegisteredInterface*> registry) {
    registry_ = std::move(registry);
    handles_.clear();
  }
  // An interface that is gone: its parked frames are discarded; how many.
  std::size_t purge(InterfaceId id);

  const std::map<InterfaceId, CircuitState>& circuits() const { return circuits_; }
  std::size_t queued(InterfaceId id) const;
  bool has_parked() const { return !retry_.empty(); }
  // Frames wait for an interface whose circuit is still closed: a peer that drains, only more
  // slowly than the loop hands it frames, rather than one judged gone.
  bool backlogged() const {
    for (const auto& [id, q] : retry_) {
      if (q.empty()) continue;
      const auto c = circuits_.find(id);
      if (c == circuits_.end() || c->second.state == CircuitPhase::Closed) return true;
    }
    return false;
  }

 private:
  // The host-side services one dispatch reaches; a nested dispatch of a service's own output
  // reaches fewer.
  struct Services {
    EventSink* sink = nullptr;
    ProcessorRegistry* processor = nullptr;
    const RemoteStatusContext* status = nullptr;
  };
  std::optional<std::uint64_t> dispatch_to(NodeOutput output, Services services);
  std::string peer_name(InterfaceId id) const;
  RegisteredInterface* find(InterfaceId id) const;
  void park(DispatchRetry frame);
  void refresh_queue_tables();

  NodeDriver& driver_;
  std::vector<RegisteredInterface*> registry_;
  std::vector<DispatchInterface*> handles_;
  EventSink* sink_;
  DriverCounters& counters_;
  CompletionMirror* completions_;
  std::optional<SegmentAssembler> segments_;
  ProcessorRegistry* processor_ = nullptr;
  const RemoteStatusContext* status_ = nullptr;
  std::map<InterfaceId, IfacConfig> ifac_;
  std::map<InterfaceId, CircuitState> circuits_;
  std::map<InterfaceId, std::deque<DispatchRetry>> retry_;
  std::set<InterfaceId> depth_warned_;
  std::map<InterfaceId, std::uint64_t> max_depth_;
};

}  // namespace bravindle::driver::detail
