// The last step of every relayed packet (hop limit, relay decision, packing) and forwarding
// by the path table.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// Relays one packet along the path table. forward_packet looks up the destination, and with no
// path it drops the packet and solicits one; otherwise it renews the path, records the packet in
// the reverse table and rewrites the header for the next leg. forward_step then tests the hop
// limit and queues a RelayDecided event, and pack_and_send turns the packet into bytes and sends
// them. Tables, counters and events all live in the engine, and the reverse entry is written
// before the hop limit is tested. An interface with no entry in interface_transit may carry
// transit; only an explicit false forbids it.
bool transit_allowed(const TransportEngine& engine, InterfaceId interface) {
  const auto it = engine.interface_transit.find(interface);
  return it == engine.interface_transit.end() || it->second;
}

}  // namespace

namespace detail {

// Allocates for the largest frame this packet can need, header size by type plus payload, then
// shrinks the buffer to the length pack_packet reports, so no zero padding goes out.
Result<std::vector<std::uint8_t>, PacketError> pack_frame(const Packet& packet) {
  const std::size_t header =
      packet.header_type == HeaderType::Header2 ? HEADER_2_SIZE : HEADER_1_SIZE;
  std::vector<std::uint8_t> buffer(header + packet.payload.size(), 0);
  const auto packed = pack_packet(packet, buffer);
  if (!packed.ok()) return Err{packed.error()};
  buffer.resize(packed.value());
  return buffer;
}

}  // namespace detail

// Takes the packet as it stands: header type, transport id and hop count must be final by now. A
// packing error is returned before anything is sent or packet_tx_count changes.
TransportResult pack_and_send(TransportEngine& engine, InterfaceId interface, Packet packet,
                              const std::optional<PacketHashPrefix>& prefix,
                              const std::optional<Hash16>& via_peer) {
  auto packed = detail::pack_frame(packet);
  if (!packed.ok()) return Err{TransportSendError::packet_error(packed.error())};
  send_on_interface(engine, interface, std::move(packed).value(), prefix, via_peer);
  ++engine.packet_tx_count;
  return transport_ok();
}

// Tests the hop count but does not raise it; frames from handle_inbound_packet were already
// counted on arrival. Dropping for too many hops still returns ok, because the drop is a handled
// outcome and not a send error.
TransportResult forward_step(TransportEngine& engine, InterfaceId interface_out,
                             InterfaceId interface_in, Packet packet,
                             const PacketHashPrefix& prefix,
                             const std::optional<Hash16>& via_peer) {
  const unsigned limit = detail::forward_hop_limit(engine);
  // A count equal to the limit still passes: with a limit of 10, a packet at 10 hops goes on and
  // one at 11 is dropped.
  if (packet.hops > limit) {
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, "Dropped packet on " + trace::iface(engine, interface_out) +
                                        ", max hops exceeded (hops=" + std::to_string(packet.hops) +
                                        ", max=" + std::to_string(limit) + ")");
    }
    if (packet_trace_enabled()) {
      trace::pkt_drop(engine, to_hex(prefix), packet, interface_in,
                      to_string(DropReason::ForwardMaxHops));
    }
    // No outgoing interface is reported, since the packet leaves on none.
    engine.event_queue.emplace_back(RelayDecided{std::nullopt, packet.destination_hash, prefix,
                                                 RelayOutcome::MaxHops, packet.hops});
    count_drop(engine, DropReason::ForwardMaxHops);
    return transport_ok();
  }
  if (packet_trace_enabled()) {
    const std::string ph = to_hex(prefix);
    const std::string d = trace::dst(packet.destination_hash);
    const std::string in = trace::iface(engine, interface_in);
    const std::string out = trace::iface(engine, interface_out);
    const std::string next =
        packet.transport_id ? "Some(\"" + to_hex(*packet.transport_id) + "\")" : "None";
    trace::event(Level::kDebug, trace::kPkt, "PKT_FORWARD",
                 {{"ph", ph},
                  {"dst", d},
                  {"type", trace::type_name(packet.packet_type)},
                  {"hops", static_cast<unsigned>(packet.hops)},
                  {"iface_in", in},
                  {"iface_out", out},
                  {"next_hop", next}});
  }
  // Queued before the send, so the event and packets_forwarded record the decision to relay, while
  // packet_tx_count records frames handed to the interface.
  engine.event_queue.emplace_back(RelayDecided{interface_out, packet.destination_hash, prefix,
                                               RelayOutcome::Forwarded, packet.hops});
  ++engine.packets_forwarded;
  return pack_and_send(engine, interface_out, std::move(packet), prefix, via_peer);
}

// Expects truncated to be the hash of this same packet: all 16 bytes become the reverse table key,
// and the first 8 become the prefix used in events and traces.
TransportResult forward_packet(TransportEngine& engine, Packet packet, InterfaceId interface,
                               const Hash16& truncated) {
  const DestinationHash d = packet.destination_hash;
  PacketHashPrefix prefix{};
  std::copy_n(truncated.begin(), 8, prefix.begin());
  const PathEntry* found = engine.path_table.get(d);
  const bool debug = trace::enabled(Level::kDebug);
  if (found == nullptr) {
    if (debug) {
      trace::message(Level::kDebug,
                     "Cannot forward packet for <" + trace::dst(d) + ">, no path known, dropping");
      const std::string dst = trace::dst(d);
      trace::event(Level::kDebug, trace::kTransport, "PATH_LOOKUP",
                   {{"dst", dst}, {"found", false}});
    }
    if (packet_trace_enabled()) {
      trace::pkt_drop(engine, to_hex(prefix), packet, interface, to_string(DropReason::NoPath));
    }
    engine.event_queue.emplace_back(
        RelayDecided{std::nullopt, d, prefix, RelayOutcome::NoPath, packet.hops});
    count_drop(engine, DropReason::NoPath);
    // The packet itself is not kept while a path is sought; only a later packet to this
    // destination can use the answer.
    solicit_path(engine, d, interface);
    return transport_ok();
  }
  // Works on a copy, because the entry is changed and inserted again below. The found pointer is
  // not used after this line, so it does not matter if the insert moves or replaces the stored
  // entry.
  PathEntry path = *found;
  if (debug) {
    const std::string dst = trace::dst(d);
    const std::string out = trace::iface(engine, path.interface);
    trace::event(Level::kDebug, trace::kTransport, "PATH_LOOKUP",
                 {{"dst", dst},
                  {"found", true},
                  {"hops", static_cast<unsigned>(path.hops)},
                  {"iface", out}});
  }
  // Both the arriving and the leaving interface must allow transit. Testing this before the tables
  // are written means a refused packet neither prolongs the path nor leaves a reverse entry.
  if (!transit_allowed(engine, interface) || !transit_allowed(engine, path.interface)) {
    if (packet_trace_enabled()) {
      trace::pkt_drop(engine, to_hex(prefix), packet, interface, "no-transit-interface");
    }
    return transport_ok();
  }
  if (debug) {
    trace::message(Level::kDebug, "Forwarding packet for <" + trace::dst(d) + "> from " +
                                      trace::iface(engine, interface) + " to " +
                                      trace::iface(engine, path.interface) + ", " +
                                      std::to_string(packet.hops) + " hops");
  }
  const std::uint64_t now = engine.now_ms();
  // Traffic keeps a path alive: each forwarded packet restarts the lifetime from now. Saturating
  // addition holds a very large lifetime at the maximum instead of wrapping to a time already
  // past.
  path.expires = detail::saturating_add(now, path_lifetime_ms(engine, path.interface));
  engine.path_table.insert(d, path);
  // Ties the packet's hash to the interfaces it came in and goes out on, in that order; swapping
  // them would still compile.
  engine.reverse_table.insert(truncated, ReverseEntry{now, interface, path.interface});
  if (debug) {
    const std::string key = to_hex(truncated);
    const std::string in = trace::iface(engine, interface);
    const std::string out = trace::iface(engine, path.interface);
    trace::event(Level::kDebug, trace::kTransport, "REVERSE_ADD",
                 {{"pkt_hash", key}, {"in_iface", in}, {"out_iface", out}});
  }
  // Beyond one hop the packet is addressed to the next relay by its id. With path.hops 3 and a
  // known next_hop it leaves as Header2; with path.hops 1, or without a next_hop, it leaves as
  // Header1 with no id.
  if (path.hops > 1 && path.next_hop) {
    packet.header_type = HeaderType::Header2;
    packet.transport_type = TransportType::Transport;
    packet.transport_id = path.next_hop;
  } else {
    packet.header_type = HeaderType::Header1;
    packet.transport_type = TransportType::Broadcast;
    // The old id must go: the intake drops any packet other than an announce whose transport id is
    // not the receiver's own.
    packet.transport_id.reset();
  }
  // The outgoing interface comes first and the incoming one second, the reverse of the order in
  // ReverseEntry.
  return forward_step(engine, path.interface, interface, std::move(packet), prefix, path.via_peer);
}

}  // namespace bravindle
