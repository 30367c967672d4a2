#include "dispatch.hpp"

#include <algorithm>
#include <bit>

#include "bravindle/core/types.hpp"
#include "bravindle/std/udp.hpp"
#include "fenra/base/log.hpp"
#include "saturating.hpp"

namespace bravindle::driver::detail {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_std::driver";
constexpr std::uint64_t kPendingRetryMs = 20;

const char* phase_text(CircuitPhase p) {
  switch (p) {
    case CircuitPhase::Closed:
      return "closed";
    case CircuitPhase::Open:
      return "open";
    case CircuitPhase::HalfOpen:
      return "half-open";
  }
  return "closed";
}

// A proof's type bits are both set; proofs pass an open circuit.
bool is_proof(const std::vector<std::uint8_t>& frame) {
  return !frame.empty() && (frame[0] & 0x03) == 0x03;
}

void cooldown_over(CircuitState& c, std::uint64_t now_ms) {
  if (c.state == CircuitPhase::Open && now_ms >= c.open_until_ms) {
    c.state = CircuitPhase::HalfOpen;
    c.probe_sent = false;
  }
}

}  // namespace

InterfaceSendResult RegisteredInterface::send(std::span<const std::uint8_t> frame, bool flag) {
  // A task that has gone is reported before the gate is asked, so its frames are discarded
  // rather than held for airtime it will never use.
  if (!is_connected()) return InterfaceSendResult::Disconnected;
  // The gate's debit stays even when the channel then refuses: a retry is charged again.
  if (desc_.airtime_gate && !desc_.airtime_gate->try_spend(static_cast<std::uint32_t>(frame.size()),
                                                           process_clock_ms())) {
    return InterfaceSendResult::BufferFull;
  }
  if (desc_.port) {
    // Queued on the socket's own batch, which the loop sends before it waits again.
    desc_.port->send(frame);
    if (desc_.status) desc_.status->tx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    return InterfaceSendResult::Ok;
  }
  interfaces::OutgoingFrame out{{frame.begin(), frame.end()}, flag};
  switch (desc_.outgoing.try_send(out)) {
    case interfaces::SendStatus::Sent:
      if (desc_.status) desc_.status->tx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
      return InterfaceSendResult::Ok;
    case interfaces::SendStatus::Full:
      return InterfaceSendResult::BufferFull;
    case interfaces::SendStatus::Closed:
      break;
  }
  return InterfaceSendResult::Disconnected;
}

bool RegisteredInterface::is_connected() const {
  if (gone) return false;
  if (desc_.port) return true;
  return desc_.outgoing && !desc_.outgoing.receiver_gone();
}

std::uint64_t RegisteredInterface::earliest_send_ms(std::uint32_t bytes,
                                                    std::uint64_t now_ms) const {
  return desc_.airtime_gate ? desc_.airtime_gate->earliest_send_ms(bytes, now_ms) : now_ms;
}

RegisteredInterface* Dispatcher::find(InterfaceId id) const {
  for (auto* i : registry_) {
    if (i->interface_id() == id) return i;
  }
  return nullptr;
}

std::string Dispatcher::peer_name(InterfaceId id) const {
  const RegisteredInterface* i = find(id);
  return i ? i->name() : "unknown";
}

std::size_t Dispatcher::queued(InterfaceId id) const {
  const auto it = retry_.find(id);
  return it == retry_.end() ? 0 : it->second.size();
}

void Dispatcher::release_due_frames() {
  for (auto it = retry_.begin(); it != retry_.end();) {
    RegisteredInterface* target = find(it->first);
    bool discard = target == nullptr;
    while (!discard && !it->second.empty()) {
      const DispatchRetry& front = it->second.front();
      const auto r = target->send_to_peer(front.frame, front.via_peer, false);
      if (r == InterfaceSendResult::BufferFull) break;
      if (r == InterfaceSendResult::Disconnected)
        discard = true;
      else
        it->second.pop_front();
    }
    if (discard || it->second.empty()) {
      it = retry_.erase(it);
    } else {
      ++it;
    }
  }
  refresh_queue_tables();
}

std::size_t Dispatcher::purge(InterfaceId id) {
  const std::size_t n = queued(id);
  retry_.erase(id);
  refresh_queue_tables();
  return n;
}

void Dispatcher::refresh_queue_tables() {
  std::uint64_t total = 0;
  for (const auto& [id, q] : retry_) total += q.size();
  counters_.retry_queued_total.store(total, std::memory_order_relaxed);
  std::erase_if(depth_warned_, [&](InterfaceId id) { return queued(id) < kRetryDepthWarn; });
}

void Dispatcher::park(DispatchRetry frame) {
  const InterfaceId id = frame.interface;
  auto& q = retry_[id];
  if (q.size() >= kRetryQueueCap) {
    q.pop_front();
    counters_.retry_drops_total.fetch_add(1, std::memory_order_relaxed);
    log::warn(kTarget,
              "retry queue full — dropping the oldest queued packet for this peer. The queue "
              "reached its cap, so any max-depth line below the cap understates the peak",
              {{"iface", id}, {"peer", peer_name(id)}, {"cap", std::uint64_t{kRetryQueueCap}}});
  }
  const std::size_t before = q.size();
  q.push_back(std::move(frame));
  if (before < kRetryDepthWarn && q.size() == kRetryDepthWarn && !depth_warned_.contains(id)) {
    log::warn(kTarget,
              "retry queue depth high: this interface cannot drain as fast as it is being handed "
              "packets; drops begin at the cap",
              {{"iface", id},
               {"peer", peer_name(id)},
               {"depth", std::uint64_t{kRetryDepthWarn}},
               {"cap", std::uint64_t{kRetryQueueCap}}});
    depth_warned_.insert(id);
  }
  auto& max = max_depth_[id];
  if (q.size() > max) {
    max = q.size();
    if (std::has_single_bit(max)) {
      log::info(kTarget, "retry_queue max depth increased",
                {{"iface", id},
                 {"peer", peer_name(id)},
                 {"max_depth", max},
                 {"cap", std::uint64_t{kRetryQueueCap}}});
    }
  }
}

std::optional<std::uint64_t> Dispatcher::dispatch(NodeOutput output) {
  return dispatch_to(std::move(output), {sink_, processor_, status_});
}

std::optional<std::uint64_t> Dispatcher::dispatch_to(NodeOutput output, Services services) {
  EventSink* const sink = services.sink;
  std::uint64_t now_ms = 0;
  {
    auto lock = lock_recovering(driver_.core_mutex);
    now_ms = driver_.core.now_ms();
  }
  release_due_frames();

  // Circuit check, before any masking work.
  std::map<InterfaceId, std::uint64_t> handed;
  std::map<InterfaceId, std::uint64_t> shed;
  std::vector<TransportAction> passing;
  passing.reserve(output.actions.size());
  for (auto& action : output.actions) {
    auto* directed = std::get_if<SendOnInterface>(&action);
    if (directed == nullptr) {
      passing.push_back(std::move(action));
      continue;
    }
    const InterfaceId i = directed->interface;
    bool pass = true;
    if (!is_proof(directed->frame)) {
      CircuitState& c = circuits_[i];
      if (c.state == CircuitPhase::Open && now_ms >= c.open_until_ms) {
        c.state = CircuitPhase::HalfOpen;
        c.probe_sent = true;
      } else if (c.state == CircuitPhase::Open ||
                 (c.state == CircuitPhase::HalfOpen && c.probe_sent)) {
        ++c.shed_packets;
        c.shed_bytes = sat_add(c.shed_bytes, directed->frame.size());
        ++shed[i];
        pass = false;
      } else if (c.state == CircuitPhase::HalfOpen) {
        c.probe_sent = true;
      }
    }
    if (pass) {
      ++handed[i];
      passing.push_back(std::move(action));
    }
  }
  for (const auto& [i, n] : shed) {
    counters_.shed_total.fetch_add(n, std::memory_order_relaxed);
    log::debug(kTarget, "outbound circuit open — shedding before mask",
               {{"iface", i}, {"peer", peer_name(i)}, {"shed", n}});
  }

  if (handles_.size() != registry_.size()) {
    handles_.assign(registry_.begin(), registry_.end());
  }
  DispatchReport report =
      passing.empty() ? DispatchReport{} : dispatch_actions(handles_, std::move(passing), ifac_);
  if (!report.drops.empty()) {
    auto lock = lock_recovering(driver_.core_mutex);
    count_dispatch_drops(driver_.core.transport, report);
  }
  std::map<InterfaceId, std::uint64_t> failures;
  std::map<InterfaceId, std::uint64_t> disconnects;
  for (const auto& o : report.outcomes) {
    if (!o.disconnected) ++failures[o.interface];
  }

  // Circuit update.
  std::vector<NodeEvent> congestion;
  for (const auto& [i, n] : handed) {
    CircuitState& c = circuits_[i];
    cooldown_over(c, now_ms);
    const bool was_closed = c.state == CircuitPhase::Closed;
    if (!failures.contains(i)) {
      c.consecutive_failures = 0;
      c.probe_sent = false;
      if (c.state != CircuitPhase::Closed) {
        c.state = CircuitPhase::Closed;
        c.cooldown_ms = kCooldownStartMs;
      }
    } else {
      c.probe_sent = false;
      if (c.state == CircuitPhase::Closed) {
        if (++c.consecutive_failures >= kTripFailures) {
          c.state = CircuitPhase::Open;
          c.open_until_ms = sat_add(now_ms, c.cooldown_ms);
          ++c.trips;
        }
      } else if (c.state == CircuitPhase::HalfOpen) {
        c.cooldown_ms = std::min(2 * c.cooldown_ms, kCooldownMaxMs);
        c.state = CircuitPhase::Open;
        c.open_until_ms = sat_add(now_ms, c.cooldown_ms);
      }
      cooldown_over(c, now_ms);
    }
    const bool is_closed = c.state == CircuitPhase::Closed;
    if (was_closed && !is_closed) {
      log::warn(kTarget,
                "outbound circuit OPEN — this peer is not draining, so new directed traffic to "
                "it is shed before masking. Proofs still go out; a probe follows after the "
                "cooldown",
                {{"iface", i},
                 {"peer", peer_name(i)},
                 {"state", phase_text(c.state)},
                 {"cooldown_ms", c.cooldown_ms},
                 {"trips", c.trips},
                 {"shed_bytes", c.shed_bytes}});
      congestion.push_back(node_event::PeerCongested{i, true, c.shed_packets});
    } else if (!was_closed && is_closed) {
      log::info(kTarget, "outbound circuit closed — peer is draining again",
                {{"iface", i},
                 {"peer", peer_name(i)},
                 {"state", "closed"},
                 {"shed_packets", c.shed_packets},
                 {"shed_bytes", c.shed_bytes}});
      congestion.push_back(node_event::PeerCongested{i, false, c.shed_packets});
    }
  }
  if (sink) {
    for (auto& e : congestion) sink->deliver_event(std::move(e));
  }
  if ((!handed.empty() || !shed.empty()) && !registry_.empty()) {
    for (auto* r : registry_) {
      auto it = circuits_.find(r->interface_id());
      if (it == circuits_.end()) continue;
      cooldown_over(it->second, now_ms);
      r->circuit_open.store(it->second.state != CircuitPhase::Closed, std::memory_order_relaxed);
      r->shed_packets.store(it->second.shed_packets, std::memory_order_relaxed);
    }
  }

  for (const auto& o : report.outcomes) {
    if (o.disconnected) {
      log::warn(kTarget,
                "Interface " + std::to_string(o.interface) + " disconnected during dispatch");
      ++disconnects[o.interface];
    } else {
      log::trace(kTarget, "Interface " + std::to_string(o.interface) + " buffer full");
    }
  }
  std::vector<NodeEvent> dropped;
  for (const auto& [i, n] : disconnects) {
    log::warn(kTarget, "Interface " + std::to_string(i) + " destroyed " + std::to_string(n) +
                           " in-flight frame(s) on dispatch — the sender MUST re-send on a fresh "
                           "link (#25)");
    dropped.push_back(
        node_event::FramesDropped{n, i, node_event::FrameDropReason::DispatchDisconnected});
  }

  if (segments_) output.events = segments_->assemble(std::move(output.events));
  // The waiters the host blocks on learn their outcome from the events.
  if (completions_) {
    for (const auto& e : dropped) completions_->observe(e);
    for (const auto& e : output.events) completions_->observe(e);
  }
  for (const auto& e : output.events) {
    if (const auto* up = std::get_if<node_event::LinkEstablished>(&e)) {
      driver_.waiters.record_established(up->link_id);
    }
  }

  for (auto& r : report.retries) park(std::move(r));
  std::erase_if(retry_, [](const auto& kv) { return kv.second.empty(); });
  refresh_queue_tables();

  std::vector<NodeOutput> answers;
  if (services.status && completions_) {
    for (const auto& e : output.events) {
      const auto* request = std::get_if<node_event::RequestReceived>(&e);
      if (request == nullptr) continue;
      if (auto answer = answer_remote_status(*services.status, driver_, *completions_, *request))
        answers.push_back(std::move(*answer));
    }
  }

  std::optional<NodeOutput> processed;
  std::optional<std::uint64_t> processor_delay;
  if (services.processor) {
    processed = run_event_hook(*services.processor, driver_, dropped, output.events);
    if (processed && processed->next_deadline_ms)
      processor_delay = *processed->next_deadline_ms > now_ms
                            ? *processed->next_deadline_ms - now_ms
                            : 0;
  }

  std::optional<std::uint64_t> delay;
  if (sink) {
    sink->flush_pending_events();
    for (auto& e : dropped) sink->deliver_event(std::move(e));
    for (auto& e : output.events) {
      if (const auto* up = std::get_if<node_event::LinkEstablished>(&e)) {
        log::debug(kTarget, "Link established: LinkId(" + to_hex(up->link_id.bytes) + ")");
      }
      sink->deliver_event(std::move(e));
    }
    if (sink->pending() > 0) delay = kPendingRetryMs;
  }
  // A service's own output goes out once more, reaching fewer services: the answers' events
  // reach no host, the processor's are not shown to it again.
  for (auto& answer : answers) (void)dispatch_to(std::move(answer), {});
  if (processed) (void)dispatch_to(std::move(*processed), {sink, nullptr, nullptr});
  if (processor_delay) delay = delay ? std::min(*delay, *processor_delay) : *processor_delay;
  return delay;
}

}  // namespace bravindle::driver::detail
