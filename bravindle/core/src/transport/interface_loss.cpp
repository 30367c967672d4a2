// The engine's part of losing an interface: everything learnt through it or kept about it is
// forgotten, except its transit flag and its delay figure, which a later registration under
// the same id finds again. Nothing is sent.

#include "bravindle/core/transport.hpp"
#include "transport/trace.hpp"

namespace bravindle {

// Clears the engine's tables of one interface. The path sweep runs first and hands back the
// destinations it removed, because forget_interface needs that list for its log line, its PathLost
// events and its return value. Tables keyed by interface are then erased directly, while those
// keyed by something else are searched for entries that mention the interface. Erasing an absent
// key does nothing, so a repeated call finds nothing more to remove.
std::vector<DestinationHash> remove_paths_via_interface(TransportEngine& engine,
                                                        InterfaceId interface) {
  std::vector<DestinationHash> lost;
  engine.path_table.remove_if([&](const DestinationHash& d, const PathEntry& p) {
    if (p.interface != interface) return false;
    lost.push_back(d);
    return true;
  });
  return lost;
}

std::size_t forget_interface(TransportEngine& engine, InterfaceId interface) {
  using fenra::base::log::Level;
  const std::vector<DestinationHash> lost = remove_paths_via_interface(engine, interface);
  if (fenra::base::log::enabled(Level::kDebug, trace::kNode)) {
    fenra::base::log::debug(trace::kNode, "Interface " + trace::iface(engine, interface) +
                                              " went down, removed " + std::to_string(lost.size()) +
                                              " paths");
  }
  // The paths are already gone when these events are queued, so whoever drains them sees a table
  // without the lost routes.
  for (const DestinationHash& d : lost) engine.event_queue.emplace_back(PathLost{d});
  // A link crosses two interfaces, and losing either one ends it, so both sides are compared.
  engine.link_table.remove_if([&](const LinkId&, const LinkEntry& l) {
    return l.next_hop_interface == interface || l.receiving_interface == interface;
  });
  engine.reverse_table.remove_if([&](const Hash16&, const ReverseEntry& r) {
    return r.receiving_interface == interface || r.outbound_interface == interface;
  });
  if (const auto assoc = engine.interface_tunnels.find(interface);
      assoc != engine.interface_tunnels.end()) {
    // Copied out before the erase, which invalidates the iterator it comes from.
    const Hash32 tunnel = assoc->second;
    engine.interface_tunnels.erase(assoc);
    if (const auto t = engine.tunnels.find(tunnel); t != engine.tunnels.end()) {
      // The tunnel record itself stays; only its binding to this interface is cleared.
      t->second.interface.reset();
      if (trace::enabled(Level::kDebug)) {
        const std::string id = to_hex(tunnel);
        const std::string iface = trace::iface(engine, interface);
        trace::event(Level::kDebug, trace::kTransport, "TUNNEL_VOIDED",
                     {{"tunnel", id}, {"iface", iface}});
      }
    }
  }
  engine.synthesized_tunnels.erase(interface);
  engine.announce_airtime.erase(interface);
  engine.announce_arrivals.erase(interface);
  engine.outgoing_announce_times.erase(interface);
  engine.incoming_pr_times.erase(interface);
  engine.outgoing_pr_times.erase(interface);
  engine.burst_states.erase(interface);
  engine.held_announces.erase(interface);
  engine.ingress_control.erase(interface);
  engine.egress_control.erase(interface);
  engine.interface_ifac.erase(interface);
  engine.announce_rate_configs.erase(interface);
  // The interface sits in the value here, not in the key, so every entry has to be examined.
  std::erase_if(engine.pending_local_path_requests,
                [&](const auto& kv) { return kv.second.interface == interface; });
  engine.local_client_interfaces.erase(interface);
  engine.local_client_dest_map.remove_if(
      [&](const DestinationHash&, InterfaceId i) { return i == interface; });
  engine.offline_interfaces.erase(interface);
  engine.interface_peers.erase(interface);
  engine.interface_names.erase(interface);
  engine.interface_modes.erase(interface);
  engine.pacing_ready_at.erase(interface);
  engine.interface_hw_mtu.erase(interface);
  engine.interface_radio_timing.erase(interface);
  // Counts the removed paths only, not the links, reverse entries or other state erased above.
  return lost.size();
}

}  // namespace bravindle
