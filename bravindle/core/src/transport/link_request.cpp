// Link requests: delivered to a local destination, or relayed with the link-table entry that
// lets the link's traffic and proof cross this node later.

#include <algorithm>

#include "bravindle/core/link.hpp"
#include "bravindle/core/transport.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// Takes a link request that has arrived and either hands it to a local destination, ignores it,
// drops it for want of a path, or relays it one hop. Relaying first records a link entry and a
// reverse entry and extends the path's expiry, then adjusts the signalled MTU and header of the
// packet and passes it to forward_step. The link entry also carries the destination's signing key
// when a cached announce supplies one. Identifiers are taken from the request as received, before
// the packet is altered.
constexpr std::size_t kSignalledPayload = 67;
// The largest 32-bit value, so an incoming interface with no recorded MTU never decides the
// minimum in clamp_link_mtu.
constexpr std::uint32_t kNoHwMtu = 4294967295u;

// Reads the key from bytes 32 to 63 of the cached announce's payload. A missing, unparsable or
// shorter announce gives an empty result, and the caller stores that in the link entry and still
// relays the request.
std::optional<std::array<std::uint8_t, 32>> cached_signing_key(const TransportEngine& engine,
                                                               const DestinationHash& d) {
  const auto cached = get_cached_announce(engine, d);
  if (!cached) return std::nullopt;
  const auto parsed = unpack_packet(*cached);
  if (!parsed.ok() || parsed->payload.size() < 64) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  const auto payload = parsed->payload.bytes();
  std::copy(payload.begin() + 32, payload.begin() + 64, key.begin());
  return key;
}

// The payload as it leaves: the signalled link MTU clamped to what both hops carry, or the
// signalling removed when the next hop reports no hardware MTU.
std::vector<std::uint8_t> clamp_link_mtu(const TransportEngine& engine, InterfaceId in,
                                         InterfaceId out, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> result(payload.begin(), payload.end());
  // Only a payload of 64 bytes plus 3 signalling bytes carries an MTU; a payload of another length
  // is returned unchanged.
  if (payload.size() != kSignalledPayload) return result;
  // The three bytes are big-endian: the top 3 bits are the mode and the low 21 bits the MTU. For
  // example, 20 01 F4 in hex gives mode 1 and MTU 500.
  const std::uint32_t value =
      (std::uint32_t{payload[64]} << 16) | (std::uint32_t{payload[65]} << 8) | payload[66];
  const std::uint32_t mode = value >> 21;
  const std::uint32_t signalled = value & 0x1FFFFF;
  const auto in_mtu = engine.interface_hw_mtu.find(in);
  const std::uint32_t prev = in_mtu == engine.interface_hw_mtu.end() ? kNoHwMtu : in_mtu->second;
  const auto out_mtu = engine.interface_hw_mtu.find(out);
  const bool debug = trace::enabled(Level::kDebug);
  if (out_mtu == engine.interface_hw_mtu.end()) {
    if (debug) {
      trace::message(Level::kDebug, "No next-hop HW_MTU, disabling link MTU upgrade (signalled " +
                                        std::to_string(signalled) + ")");
    }
    result.resize(64);
    return result;
  }
  const std::uint32_t next = out_mtu->second;
  // The smallest of the three figures wins, so the MTU can only go down. With 8192 signalled, 1064
  // on the previous hop and 500 on the next, the result is 500.
  const std::uint32_t clamped = std::min({signalled, next, prev});
  if (clamped < signalled) {
    // The mode bits are put back unchanged; only the 21-bit MTU field is replaced.
    const std::uint32_t v = (mode << 21) | clamped;
    result[64] = static_cast<std::uint8_t>(v >> 16);
    result[65] = static_cast<std::uint8_t>(v >> 8);
    result[66] = static_cast<std::uint8_t>(v);
    if (debug) {
      trace::message(Level::kDebug, "Clamped link request MTU from " + std::to_string(signalled) +
                                        " to " + std::to_string(clamped) +
                                        " (prev-hop HW_MTU=" + std::to_string(prev) +
                                        ", next-hop HW_MTU=" + std::to_string(next) + ")");
    }
  }
  return result;
}

}  // namespace

TransportResult handle_link_request(TransportEngine& engine, Packet packet, InterfaceId interface,
                                    std::span<const std::uint8_t> frame,
                                    const Hash32& packet_hash) {
  // Copied because the packet is moved into the event below while the destination is still needed.
  const DestinationHash d = packet.destination_hash;
  const bool local = engine.local_destinations.contains(d.bytes);
  if (trace::enabled(Level::kTrace)) {
    trace::message(Level::kTrace, "handling link request dest=<" + trace::dst(d) +
                                      "> iface=" + trace::iface(engine, interface) +
                                      " local=" + (local ? "true" : "false"));
  }
  if (local) {
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, "Link request for <" + trace::dst(d) + "> received on " +
                                        trace::iface(engine, interface) +
                                        ", delivering to local destination");
    }
    engine.event_queue.emplace_back(
        DeliverLocal{std::make_unique<Packet>(std::move(packet)), d, interface, packet_hash});
    return transport_ok();
  }

  const bool from_client = engine.local_client_interfaces.contains(interface);
  const PathEntry* known = engine.path_table.get(d);
  // A path of zero hops, like a request coming from a local client interface, lets the request
  // through even when transport is disabled.
  const bool client_path = known != nullptr && known->hops == 0;
  if (packet.transport_id) {
    // With transport disabled, a request that has no local client on either side ends here without
    // an event or a drop count.
    if (!from_client && !client_path && !engine.settings.enable_transport) return transport_ok();
  } else if (!from_client && !client_path) {
    if (trace::enabled(Level::kTrace)) {
      trace::message(Level::kTrace, "Ignoring overheard link request for <" + trace::dst(d) +
                                        "> on " + trace::iface(engine, interface) +
                                        ", not the designated hop");
    }
    count_drop(engine, DropReason::OverheardTransportId);
    return transport_ok();
  }

  // This is a copy, not a pointer into the table, so next_hop and via_peer can still be read after
  // the table entry is replaced further down.
  const auto path = get_path_entry(engine, d);
  if (!path) {
    if (trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, "Link request for <" + trace::dst(d) + "> on " +
                                        trace::iface(engine, interface) +
                                        ", no path known, dropping");
    }
    log_drop(engine, packet_hash, packet, interface, DropReason::NoPath);
    count_drop(engine, DropReason::NoPath);
    // The request is not kept for later; it is dropped, and a path is solicited for its
    // destination.
    solicit_path(engine, packet.destination_hash, interface);
    return transport_ok();
  }

  const std::uint8_t remaining = path->hops;
  const InterfaceId out = path->interface;
  // The transport header is kept only while another transport node must still relay the packet.
  // With 3 hops remaining and a known next hop it stays; with 1 remaining the packet goes out as a
  // plain Header1 broadcast.
  const bool keep_transport_header = remaining >= 2 && path->next_hop.has_value();
  const std::uint64_t now = engine.now_ms();
  // Computed from the received frame, not from the packet as rewritten below.
  const LinkId link_id = link_id_from_packet(frame);
  const std::uint8_t h = packet.hops;

  LinkEntry entry;
  entry.destination_hash = d;
  entry.timestamp = now;
  entry.next_hop_interface = out;
  entry.receiving_interface = interface;
  // Allows 6 seconds for each hop on both sides plus 12 seconds: 2 hops taken and 3 remaining give
  // 42000 ms. The addition saturates so the deadline cannot wrap into the past. expire_link_table
  // applies it until the link is validated.
  entry.proof_timeout = detail::saturating_add(now, 6000 * (std::uint64_t{h} + remaining) + 12000);
  entry.remaining_hops = remaining;
  entry.hops = h;
  entry.destination_signing_key = cached_signing_key(engine, d);
  insert_link_entry(engine, link_id, std::move(entry));
  if (trace::enabled(Level::kDebug)) {
    const std::string ds = trace::dst(d);
    const std::string recv = trace::iface(engine, interface);
    const std::string next = trace::iface(engine, out);
    trace::event(Level::kDebug, trace::kTransport, "LINK_ENTRY_SET",
                 {{"dst", ds},
                  {"remaining_hops", static_cast<unsigned>(remaining)},
                  {"packet_hops", static_cast<unsigned>(h)},
                  {"recv", recv},
                  {"next_hop", next}});
  }

  // Keyed by the truncated packet hash and stamped with the current time, which keeps the table's
  // write order in step with age, as transport_maintenance requires.
  engine.reverse_table.insert(truncated_hash(packet_hash), ReverseEntry{now, interface, out});
  PathEntry refreshed = *path;
  // Relaying a request counts as use of the path: its expiry restarts at a full lifetime for the
  // outgoing interface, and the other fields are kept.
  refreshed.expires = detail::saturating_add(now, path_lifetime_ms(engine, out));
  engine.path_table.insert(d, std::move(refreshed));

  packet.payload = PacketPayload(clamp_link_mtu(engine, interface, out, packet.payload.bytes()));
  if (keep_transport_header) {
    packet.header_type = HeaderType::Header2;
    packet.transport_type = TransportType::Transport;
    packet.transport_id = path->next_hop;
  } else {
    packet.header_type = HeaderType::Header1;
    packet.transport_type = TransportType::Broadcast;
    packet.transport_id.reset();
  }
  if (trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug, "Forwarding link request for <" + trace::dst(d) + "> from " +
                                      trace::iface(engine, interface) + " to " +
                                      trace::iface(engine, out) + ", " + std::to_string(remaining) +
                                      " hops remaining");
  }
  return forward_step(engine, out, interface, std::move(packet), hash_prefix(packet_hash),
                      path->via_peer);
}

}  // namespace bravindle
