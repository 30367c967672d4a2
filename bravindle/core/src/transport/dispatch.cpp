/*
 * Carries out queued transport actions on the given interfaces and reports how the sends went.
 * dispatch_actions takes the actions in order and hands a single-interface action to send_one and
 * a broadcast to send_all, and both get the bytes for the wire from prepare. Failures, frames to
 * retry and drops gather in one DispatchReport. Dispatching does not touch the engine, so its drop
 * counters move only when the report is passed to count_dispatch_drops afterwards.
 */
#include <algorithm>

#include "bravindle/core/transport_dispatch.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// The frame as it goes to `interface`: the frame itself, or a coded copy in `coded` when the
// interface has an access code. Null when the code could not be applied (logged).
const std::vector<std::uint8_t>* prepare(const std::map<InterfaceId, IfacConfig>& ifac_states,
                                         InterfaceId interface,
                                         const std::vector<std::uint8_t>& frame,
                                         std::vector<std::uint8_t>& coded) {
  const auto it = ifac_states.find(interface);
  // No copy is made for an interface without a code. The pointer returned refers to the caller's
  // frame or to the caller's coded buffer, so both must outlive its use.
  if (it == ifac_states.end()) return &frame;
  auto applied = ifac_apply(it->second, frame);
  if (!applied.ok()) {
    fenra::base::log::warn(trace::kTransport, "IFAC apply failed on iface " +
                                                  std::to_string(interface) + ": " +
                                                  to_string(applied.error()));
    return nullptr;
  }
  coded = std::move(applied).value();
  return &coded;
}

void send_one(std::span<DispatchInterface* const> interfaces, SendOnInterface action,
              const std::map<InterfaceId, IfacConfig>& ifac_states, DispatchReport& report) {
  std::vector<std::uint8_t> coded;
  const auto* ready = prepare(ifac_states, action.interface, action.frame, coded);
  // A frame whose code could not be applied ends here with only the log line from prepare: no
  // drop, outcome or retry is reported.
  if (!ready) return;
  // The action is ours: a retry takes its frame, or the coded copy, without another copy.
  std::vector<std::uint8_t>* prepared = ready == &coded ? &coded : &action.frame;
  const auto found = std::find_if(interfaces.begin(), interfaces.end(),
                                  [&](auto* i) { return i->interface_id() == action.interface; });
  if (found == interfaces.end()) {
    report.drops.push_back({action.interface, DropReason::NoSuchInterface});
    if (packet_trace_enabled()) {
      // The code has been applied by now, so the traced hash and length belong to the bytes that
      // would have gone out, not to the frame as it was queued.
      const std::string ph = to_hex(hash_prefix(full_packet_hash(*prepared)));
      // The second byte of a frame is its hop count; a shorter frame is shown with 0.
      const unsigned hops = prepared->size() >= 2 ? (*prepared)[1] : 0;
      trace::event(Level::kDebug, trace::kPkt, "PKT_DROP",
                   {{"ph", ph},
                    {"iface_out", action.interface},
                    {"hops", hops},
                    {"len", prepared->size()},
                    {"reason", to_string(DropReason::NoSuchInterface)}});
    }
    return;
  }
  switch ((*found)->send_to_peer(*prepared, action.via_peer, true)) {
    case InterfaceSendResult::Ok:
      return;
    case InterfaceSendResult::BufferFull:
      report.outcomes.push_back({action.interface, false});
      // The retry keeps the bytes in wire form, with any access code already applied, so applying
      // it again on a resend would spoil the frame. A disconnected interface gets an outcome but
      // no retry.
      report.retries.push_back({std::move(*prepared), action.interface, action.via_peer});
      return;
    case InterfaceSendResult::Disconnected:
      report.outcomes.push_back({action.interface, true});
      return;
  }
}

void send_all(std::span<DispatchInterface* const> interfaces, const Broadcast& action,
              const std::map<InterfaceId, IfacConfig>& ifac_states, DispatchReport& report) {
  for (DispatchInterface* i : interfaces) {
    const InterfaceId id = i->interface_id();
    const bool excluded = action.exclude && *action.exclude == id;
    // An excluded interface is passed over only when no peer is named. With via_peer set it still
    // takes part, but through send_on_excluded, which is told the peer.
    if (excluded && !action.via_peer) continue;
    if (std::find(action.skip.begin(), action.skip.end(), id) != action.skip.end()) continue;
    // Fresh for each interface, because a coded copy fits only the configuration it was made with.
    std::vector<std::uint8_t> coded;
    const auto* prepared = prepare(ifac_states, id, action.frame, coded);
    if (!prepared) continue;
    const InterfaceSendResult r = excluded ? i->send_on_excluded(*prepared, *action.via_peer, false)
                                           : i->send(*prepared, false);
    // Only failures are listed, and a full buffer is not retried for a broadcast. The flag
    // separates the two cases: false for a full buffer, true for a disconnected interface.
    if (r != InterfaceSendResult::Ok) {
      report.outcomes.push_back({id, r == InterfaceSendResult::Disconnected});
    }
  }
}

}  // namespace

DispatchReport dispatch_actions(std::span<DispatchInterface* const> interfaces,
                                std::vector<TransportAction> actions,
                                const std::map<InterfaceId, IfacConfig>& ifac_states) {
  DispatchReport report;
  for (auto& action : actions) {
    if (auto* one = std::get_if<SendOnInterface>(&action)) {
      // The action is moved, so its frame can travel on into a retry uncopied. A broadcast is
      // passed by reference because several interfaces read the same frame.
      send_one(interfaces, std::move(*one), ifac_states, report);
    } else {
      send_all(interfaces, std::get<Broadcast>(action), ifac_states, report);
    }
  }
  return report;
}

void count_dispatch_drops(TransportEngine& engine, const DispatchReport& report) {
  for (const auto& drop : report.drops) count_drop(engine, drop.reason);
}

}  // namespace bravindle
