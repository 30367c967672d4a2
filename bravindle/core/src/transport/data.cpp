// Inbound DATA packets after the intake accepted them: the control destinations, plain
// broadcasts, local delivery, link traffic in transit and forwarding by the path table.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// Trace output only. The level test comes first, so no hash or interface name is turned into text
// while debug logging is off.
void pkt_local(const TransportEngine& engine, const Packet& packet, InterfaceId interface) {
  if (!trace::enabled(Level::kDebug)) return;
  const std::string d = trace::dst(packet.destination_hash);
  const std::string in = trace::iface(engine, interface);
  trace::event(Level::kDebug, trace::kTransport, "PKT_LOCAL",
               {{"dst", d}, {"iface", in}, {"matched", true}});
}

// Takes the packet by value and moves it to the heap for the DeliverLocal event. When a proof
// candidate is wanted, its event is queued behind the delivery, so a consumer reading in order
// meets the packet first.
void deliver(TransportEngine& engine, Packet packet, InterfaceId interface,
             const Hash32& packet_hash, bool with_proof_candidate) {
  // Copied before the move below, because both events need the hash and the packet must not be
  // read once it has been moved from.
  const DestinationHash d = packet.destination_hash;
  engine.event_queue.emplace_back(
      DeliverLocal{std::make_unique<Packet>(std::move(packet)), d, interface, packet_hash});
  if (with_proof_candidate) {
    engine.event_queue.emplace_back(ProofCandidate{packet_hash, d, interface, engine.via_peer});
  }
}

// A packet for a link that ends here, or for a link this node does not know.
TransportResult deliver_link_local(TransportEngine& engine, Packet packet, InterfaceId interface,
                                   const Hash32& packet_hash) {
  // Traced before the packet is moved into deliver. The last argument there is false: link packets
  // handed over this way never raise a ProofCandidate event.
  pkt_local(engine, packet, interface);
  cache_packet_hash(engine, packet_hash);
  deliver(engine, std::move(packet), interface, packet_hash, false);
  return transport_ok();
}

// Turns a packing failure into nullopt. Both callers then leave without sending and without
// raising packets_forwarded.
std::optional<std::vector<std::uint8_t>> pack(const Packet& packet) {
  auto packed = detail::pack_frame(packet);
  if (!packed.ok()) return std::nullopt;
  return std::move(packed).value();
}

// Works in two directions. A broadcast from a local client goes to the interfaces at large through
// broadcast_raw_packet, while one from any other interface goes to the local clients alone. The
// packet is only read here, so the caller can still deliver it locally afterwards.
void spread_plain_broadcast(TransportEngine& engine, const Packet& packet, InterfaceId interface,
                            const Hash32& packet_hash) {
  const bool debug = trace::enabled(Level::kDebug);
  if (engine.local_client_interfaces.contains(interface)) {
    if (debug) {
      trace::message(Level::kDebug, "Plain broadcast from local client on " +
                                        trace::iface(engine, interface) +
                                        ", forwarding to all interfaces");
    }
    const unsigned limit = detail::forward_hop_limit(engine);
    // Equality passes: with a limit of 128, a packet at 128 hops still goes out and one at 129 is
    // counted as ForwardMaxHops. The limit guards only the branch for packets coming from a local
    // client.
    if (packet.hops > limit) {
      if (debug) {
        fenra::base::log::debug(
            trace::kTransport, "Dropped broadcast packet, max hops exceeded",
            {{"hops", static_cast<unsigned>(packet.hops)}, {"max_hops", limit}});
      }
      if (packet_trace_enabled()) {
        trace::pkt_drop(engine, to_hex(hash_prefix(packet_hash)), packet, interface,
                        to_string(DropReason::ForwardMaxHops));
      }
      count_drop(engine, DropReason::ForwardMaxHops);
      return;
    }
    const auto frame = pack(packet);
    if (!frame) return;
    if (packet_trace_enabled()) {
      const std::string ph = to_hex(hash_prefix(packet_hash));
      const std::string d = trace::dst(packet.destination_hash);
      const std::string in = trace::iface(engine, interface);
      const std::string next = packet.transport_id ? to_hex(*packet.transport_id) : "";
      trace::event(Level::kDebug, trace::kPkt, "PKT_FORWARD",
                   {{"ph", ph},
                    {"dst", d},
                    {"type", trace::type_name(packet.packet_type)},
                    {"hops", static_cast<unsigned>(packet.hops)},
                    {"iface_in", in},
                    {"iface_out", "bcast"},
                    {"next_hop", next}});
    }
    broadcast_raw_packet(engine, interface, engine.via_peer, {}, *frame, packet_hash);
    ++engine.packets_forwarded;
    return;
  }
  // Ends the spreading only. The caller still checks whether the destination is registered on this
  // node.
  if (engine.local_client_interfaces.empty()) return;
  if (debug) {
    trace::message(Level::kDebug, "Plain broadcast from " + trace::iface(engine, interface) +
                                      " for <" + trace::dst(packet.destination_hash) +
                                      ">, forwarding to local clients");
  }
  const auto frame = pack(packet);
  if (!frame) return;
  const PacketHashPrefix prefix = hash_prefix(packet_hash);
  for (const InterfaceId client : engine.local_client_interfaces) {
    if (client == interface) continue;
    if (packet_trace_enabled()) trace::pkt_tx(engine, prefix, trace::iface(engine, client), *frame);
    // Each client gets its own copy of the frame, since every queued action owns its bytes.
    engine.action_queue.emplace_back(SendOnInterface{*frame, client, std::nullopt});
  }
  // Counts packets, not sends: three clients mean three queued actions but one more here.
  ++engine.packets_forwarded;
}

// Picks the outgoing interface from the link entry and the arrival interface, then records the
// packet and hands it to forward_step. The link must be in the table, because the lookup is
// dereferenced unchecked; handle_data_packet calls this only after finding it.
TransportResult forward_link_traffic(TransportEngine& engine, Packet packet, InterfaceId interface,
                                     const Hash32& packet_hash, const Hash16& truncated) {
  const LinkId id{packet.destination_hash.bytes};
  // A copy, so the interfaces and hop counts used below stay fixed while the tables are written.
  const LinkEntry entry = *engine.link_table.get(id);
  const InterfaceId n = entry.next_hop_interface;
  const InterfaceId r = entry.receiving_interface;
  const unsigned h = packet.hops;
  // Only a log line needs the link id as text: none is made on the forwarding path itself.
  const auto dest = [&id] { return to_hex(id.bytes); };
  const auto hop_fields = [&](std::string_view text, Level level, const char* dir) {
    if (!trace::enabled(level)) return;
    std::vector<fenra::base::log::Field> f{
        {"dest", dest()},
        {"packet_hops", h},
        {"hops", static_cast<unsigned>(entry.hops)},
        {"remaining_hops", static_cast<unsigned>(entry.remaining_hops)}};
    if (dir != nullptr) f.emplace_back("dir", dir);
    fenra::base::log::emit(level, trace::kTransport, text, f);
  };

  InterfaceId out = 0;
  // With hops 2 and remaining_hops 5, a packet at 2 or 5 hops is relayed and one at 3 is dropped.
  // When the two interfaces differ, the arrival side already gives the direction, so a count that
  // does not match is only logged.
  if (n == r) {
    // A shared medium: both directions look alike, so only a packet whose hop count matches
    // one of the frozen counts can belong to this link; the rest are echoes.
    if (h != entry.remaining_hops && h != entry.hops) {
      hop_fields("Dropped link data on shared-medium relay, hops match neither count",
                 Level::kDebug, nullptr);
      // Returns before anything is recorded: a rejected packet adds no reverse entry, leaves its
      // hash uncached here and does not refresh the link's timestamp.
      return transport_ok();
    }
    out = n;
  } else if (interface == n) {
    // Traffic from the next-hop side goes back to the receiving side and is expected to show
    // remaining_hops. The branch below is the mirror image and expects hops.
    out = r;
    if (h != entry.remaining_hops) {
      hop_fields("Link data hop asymmetry, forwarding anyway (remaining_hops)", Level::kTrace,
                 "next_hop");
    }
  } else if (interface == r) {
    out = n;
    if (h != entry.hops) {
      hop_fields("Link data hop asymmetry, forwarding anyway (taken hops)", Level::kTrace,
                 "received");
    }
  } else {
    if (trace::enabled(Level::kTrace)) {
      trace::message(Level::kTrace, "Dropped data packet for <" + dest() + "> on " +
                                        trace::iface(engine, interface) +
                                        ", unknown link direction");
    }
    return transport_ok();
  }

  const std::uint64_t now = engine.now_ms();
  // Reached only once an outgoing interface is settled. The entry is keyed by the truncated packet
  // hash and keeps both the arrival and the outgoing interface.
  engine.reverse_table.insert(truncated, ReverseEntry{now, interface, out});
  cache_packet_hash(engine, packet_hash);
  // Looked up again because the entry above is a copy, and a timestamp written there would be
  // lost. The refresh marks the link as in use.
  if (LinkEntry* e = engine.link_table.get_mut(id)) e->timestamp = now;
  if (trace::enabled(Level::kTrace)) {
    trace::message(Level::kTrace, "Data packet for <" + dest() + "> forwarding via link table to " +
                                      trace::iface(engine, out));
  }
  return forward_step(engine, out, interface, std::move(packet), hash_prefix(packet_hash),
                      std::nullopt);
}

}  // namespace

// Tries the cases in a fixed order, and the first match ends the handling: control destinations,
// plain broadcasts, local destinations, then the link table, unknown links and the path table.
// Moving a case changes which packets it sees, because the later ones rely on the earlier ones
// having returned.
TransportResult handle_data_packet(TransportEngine& engine, Packet packet, InterfaceId interface,
                                   const Hash32& packet_hash, const Hash16& truncated) {
  const DestinationHash d = packet.destination_hash;
  if (trace::enabled(Level::kTrace)) {
    trace::message(Level::kTrace, "handling data packet dest=<" + trace::dst(d) +
                                      "> iface=" + trace::iface(engine, interface) +
                                      " hops=" + std::to_string(packet.hops) +
                                      " data_len=" + std::to_string(packet.payload.size()));
  }
  // The two control destinations are themselves Plain, so they must be tested ahead of the plain
  // broadcast case. Otherwise a broadcast path request would be spread like ordinary traffic and
  // never reach its handler.
  if (d == engine.path_request_destination) {
    if (trace::enabled(Level::kTrace)) {
      trace::message(Level::kTrace,
                     "Intercepted path request on " + trace::iface(engine, interface));
    }
    return handle_path_request(engine, std::move(packet), interface);
  }
  if (d == engine.tunnel_synthesize_destination) {
    handle_tunnel_synthesize(engine, packet, interface);
    return transport_ok();
  }
  if (packet.destination_type == DestinationType::Plain &&
      packet.transport_type == TransportType::Broadcast) {
    // Spreading and local delivery do not exclude each other. The spread comes first because it
    // needs the packet whole, and deliver moves it away.
    spread_plain_broadcast(engine, packet, interface, packet_hash);
    if (engine.local_destinations.contains(d.bytes)) {
      pkt_local(engine, packet, interface);
      cache_packet_hash(engine, packet_hash);
      deliver(engine, std::move(packet), interface, packet_hash, true);
    }
    // Also reached when nobody wanted the packet, so a plain broadcast never gets as far as the
    // link or path tables.
    return transport_ok();
  }
  if (engine.local_destinations.contains(d.bytes)) {
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, "Data packet for <" + trace::dst(d) +
                                        "> delivered to local destination on " +
                                        trace::iface(engine, interface));
    }
    pkt_local(engine, packet, interface);
    // The proof flag is true, unlike for link packets: a ProofCandidate event follows the
    // delivery.
    deliver(engine, std::move(packet), interface, packet_hash, true);
    return transport_ok();
  }

  const bool from_client = engine.local_client_interfaces.contains(interface);
  const PathEntry* path = engine.path_table.get(d);
  // A path of zero hops is taken to lead to a local client. Such a packet is carried even while
  // enable_transport is off.
  const bool for_client = path != nullptr && path->hops == 0;
  // The destination hash bytes double as the link id here, whatever destination type the packet
  // states.
  const LinkEntry* link = engine.link_table.get(LinkId{d.bytes});
  // True when either end of the link entry lies on a local client interface, so clients keep their
  // links through a node that carries nothing else.
  const bool for_client_link =
      link != nullptr && !engine.local_client_interfaces.empty() &&
      (engine.local_client_interfaces.contains(link->receiving_interface) ||
       engine.local_client_interfaces.contains(link->next_hop_interface));
  const bool transit =
      for_client_link || for_client || from_client || engine.settings.enable_transport;

  // Without a reason to carry the packet, only Link packets go further, and they are delivered
  // here even if the link table knows the id. Other types end with an ok result and no counted
  // drop.
  if (!transit) {
    if (packet.destination_type == DestinationType::Link) {
      return deliver_link_local(engine, std::move(packet), interface, packet_hash);
    }
    return transport_ok();
  }
  // The link table wins over the path table. The pointer serves only as a test, since
  // forward_link_traffic does its own lookup.
  if (link != nullptr) {
    return forward_link_traffic(engine, std::move(packet), interface, packet_hash, truncated);
  }
  if (packet.destination_type == DestinationType::Link) {
    return deliver_link_local(engine, std::move(packet), interface, packet_hash);
  }
  // A transport id must name this node. Without one, only a zero-hop path qualifies: a packet with
  // no transport id for a destination three hops away is counted as overheard, although a path to
  // it is known.
  const bool addressed_to_us = packet.transport_id
                                   ? *packet.transport_id == engine.settings.transport_identity_hash
                                   : for_client;
  if (addressed_to_us) {
    if (trace::enabled(Level::kTrace)) {
      trace::message(Level::kTrace,
                     "Data packet for <" + trace::dst(d) + "> forwarding via path table");
    }
    return forward_packet(engine, std::move(packet), interface, truncated);
  }
  if (trace::enabled(Level::kTrace)) {
    trace::message(Level::kTrace, "Ignoring overheard data packet for <" + trace::dst(d) + "> on " +
                                      trace::iface(engine, interface) +
                                      ", no transport header addresses us");
  }
  count_drop(engine, DropReason::OverheardTransportId);
  return transport_ok();
}

}  // namespace bravindle
